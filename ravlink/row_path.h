// Where the code a row of an indexed walk runs through is placed.
// Internal to ravlink; included by monitor_engine.h.
//
// A row read through the engine runs through about 250 lines of code in
// SQLite, the C library and the engine, close to what the processor's
// instruction cache (32 KiB, 64 sets of eight 64-byte lines) holds. A set
// that more than eight of those lines fall on misses every row, and which
// set a line of ours falls on depends only on its offset in its page. Left
// to the linker, that offset moved with every edit anywhere in the library
// and reads ran 10% apart from one build to the next. So the row path's
// functions are laid out in a fixed order from the start of a page of their
// own, with gaps where SQLite's and the C library's hot lines already fill
// a set (the sets are listed in rl_row_path.cpp, which anchors the run).
// A function marked here keeps its place whatever else changes; after
// changing one of them, or for another SQLite, lay the run out again as
// rl_row_path.cpp says.
#pragma once

// The function is the n-th (two digits) of the row path. The linker sorts
// sections named .text.sorted.* by name and puts them before the rest of
// the code.
#define RL_ROW_PATH(n) __attribute__((section(".text.sorted.ravlink_row_" #n)))
