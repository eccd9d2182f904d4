// The start of the row path (row_path.h): a page of its own, then the
// functions marked RL_ROW_PATH in their order, each on a cache line.
//
// The order was chosen from callgrind's simulation of the cache
// (bench/ravlink, the engine's indexed reads, with --cache-sim=yes
// --I1=32768,8,64 --dump-instr=yes): the lines SQLite and the C library run
// through at every row fill sets 9-11 and 35-44 of the 64 nearly to their
// eight ways, so the row path's hot lines go elsewhere. Laid out so, a read
// row misses the cache 13 times (SQLite's own misses among them: plain
// SQLite reading the same rows misses 28), where the linker's placement of
// the same code missed between 12 and 78 times from one build to the next.
// To lay the run out again, read each marked function's hot lines from such
// a run (their offsets from the function's start) and choose an order that
// keeps them out of the sets other code fills; where no order does, a gap
// of whole lines goes between two functions, as a section sorted between
// theirs (".text.sorted.ravlink_row_08_gap" holding ".skip 64" lies between
// the eighth and the ninth). Check it with the simulation, then with the
// benchmark.
#include "row_path.h"

asm(".pushsection .text.sorted.ravlink_row_00,\"ax\",@progbits\n"
    ".p2align 12\n"
    ".popsection\n");
