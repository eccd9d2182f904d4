// Function timing: switched on, off and cleared, and listed by function.
#include <strings.h>

#include <cstring>

#include "VOKTBasic.h"
#include "finch.h"

namespace finch {

namespace {

// Size of the block handed to the snapshot call in functionTimingReport. The per-function entries
// are bounded against it, but the fixed header reads near the start rely on it staying above their
// highest offset, which is the byte at 1252.
constexpr uint32_t kTimingBuffer = 8192;

// The engine's function numbers and their names.
const char* const kFunctionNames[RL_MON_FUNCTIONS] = {"Totals",
                                                      "PUTFIL",
                                                      "UPDCURI",
                                                      "DELFIL",
                                                      "LKISAM",
                                                      "DELREC",
                                                      "ALCSET",
                                                      "CHGSET",
                                                      "DELVREC",
                                                      "CLISAM",
                                                      "STPUSR",
                                                      "FRESET",
                                                      "CLSFIL",
                                                      "TRANEND",
                                                      "TRANRST",
                                                      "TRANABT",
                                                      "TRANCLR",
                                                      "CLRFIL",
                                                      "DELRFIL",
                                                      "ALCBAT",
                                                      "CHGBAT",
                                                      "FREBAT",
                                                      "PERFORM",
                                                      "USERLIST",
                                                      "USERINFO",
                                                      "ZVKLUSR",
                                                      "ZVTESTFUNC",
                                                      "CHGICON",
                                                      "CLSICON",
                                                      "ZVFLUSH",
                                                      "ZVCHKPNT",
                                                      "TRANABTX",
                                                      "CHGHST",
                                                      "FREHST",
                                                      "SAVPCLR",
                                                      "TESTHUGE",
                                                      "zvRENFIL",
                                                      "UPDCIDX",
                                                      "SETFLTR",
                                                      "ADDUSR",
                                                      "ADDREC",
                                                      "RWTREC",
                                                      "NXTREC",
                                                      "PRVREC",
                                                      "FRSREC",
                                                      "LSTREC",
                                                      "RRDREC",
                                                      "NXTSET",
                                                      "PRVSET",
                                                      "SETALTSEQ",
                                                      "GETALTSEQ",
                                                      "SETDEFBLKX",
                                                      "MIDSET",
                                                      "PUTDODAX",
                                                      "SETVARBYTS",
                                                      "FRSVSET",
                                                      "LSTVSET",
                                                      "MIDVSET",
                                                      "TRANRDY",
                                                      "SYSMON",
                                                      "WRTVREC",
                                                      "RDVREC",
                                                      "REDREC",
                                                      "WRTREC",
                                                      "SETCURI",
                                                      "RETREC",
                                                      "RETVREC",
                                                      "reset_cur",
                                                      "SETCURI",
                                                      "EQLVREC",
                                                      "GTEVREC",
                                                      "LTEVREC",
                                                      "GTVREC",
                                                      "LTVREC",
                                                      "GETMNAME",
                                                      "GETNAM",
                                                      "GETSEG",
                                                      "GETMAP",
                                                      "SECURITY",
                                                      "SYSLOG",
                                                      "FRSSET",
                                                      "LSTSET",
                                                      "EQLREC",
                                                      "GTEREC",
                                                      "LTEREC",
                                                      "GTREC",
                                                      "LTREC",
                                                      "REDIREC",
                                                      "STPUSRA",
                                                      "CHGUSR",
                                                      "CREISAM",
                                                      "OPNISAM",
                                                      "TRANISO",
                                                      "DELIFIL",
                                                      "RBLIFIL",
                                                      "CREIFIL",
                                                      "CLIFIL",
                                                      "OPNIFIL",
                                                      "PRMIIDX",
                                                      "TMPIIDX",
                                                      "PUTIFIL",
                                                      "CMPIFIL",
                                                      "EXPIFIL",
                                                      "RBLIIDX",
                                                      "NXTVREC",
                                                      "PRVVREC",
                                                      "FRSVREC",
                                                      "LSTVREC",
                                                      "NXTVSET",
                                                      "PRVVSET",
                                                      "INTREE",
                                                      "INTISAM",
                                                      "SETFLTRN",
                                                      "RESETFLTR",
                                                      "RENIFIL",
                                                      "SETNODE",
                                                      "UNDOFLEX",
                                                      "zvSETSEG",
                                                      "zvLOKDMP",
                                                      "RWTPREC",
                                                      "ADDVREC",
                                                      "RWTVREC",
                                                      "REDVREC",
                                                      "DELRES",
                                                      "ENARES",
                                                      "UPDRES",
                                                      "ADDRES",
                                                      "PUTCRES",
                                                      "?? 128 ??",
                                                      "CTSBLDX",
                                                      "ADDKEY",
                                                      "LOADKEY",
                                                      "DELCHK",
                                                      "FREBATN",
                                                      "FRESETN",
                                                      "FREHSTN",
                                                      "SETOPS",
                                                      "FRERNG",
                                                      "FRSRNG",
                                                      "FRSVRNG",
                                                      "CREDAT",
                                                      "CREIDX",
                                                      "CREMEM",
                                                      "zvDROPIDX",
                                                      "LSTRNG",
                                                      "LSTVRNG",
                                                      "NXTRNG",
                                                      "NXTVRNG",
                                                      "PRVRNG",
                                                      "PRVVRNG",
                                                      "GTEKEY",
                                                      "GTKEY",
                                                      "LTKEY",
                                                      "LTEKEY",
                                                      "DELBLD",
                                                      "EQLKEY",
                                                      "FRSKEY",
                                                      "LSTKEY",
                                                      "GETCURP",
                                                      "NEWREC",
                                                      "DATENT",
                                                      "IDXENT",
                                                      "SERIALNUM",
                                                      "TRANBEG",
                                                      "NXTKEY",
                                                      "PRVKEY",
                                                      "GETRES",
                                                      "ZVDIDX",
                                                      "zvDISTINCTest",
                                                      "ZVUSER",
                                                      "GETFIL",
                                                      "SEPLNG",
                                                      "ZVUSERX",
                                                      "ZVSQLCTL",
                                                      "ZVSRVCTL",
                                                      "zvDISTINCTset",
                                                      "ZVUSERX",
                                                      "zvImpersonateTask",
                                                      "?? 178 ??",
                                                      "?? 179 ??",
                                                      "GTVLEN",
                                                      "GETVLEN",
                                                      "GETIFILX",
                                                      "GETDODAX",
                                                      "GETCRES",
                                                      "GETCIDX",
                                                      "?? 186 ??",
                                                      "NOTSENT",
                                                      "TFRMKEY",
                                                      "GETCURK",
                                                      "GETCURKL",
                                                      "BATSETX",
                                                      "ZVSBLDX",
                                                      "TSTVREC",
                                                      "COMMBUF",
                                                      "SQR",
                                                      "OPNRFIL",
                                                      "TMPNAME",
                                                      "KZV",
                                                      "DYNDMP",
                                                      "FRCKEY",
                                                      "AVLFILNUM",
                                                      "OPNFIL",
                                                      "BATSET",
                                                      "LOKREC",
                                                      "ESTKEY",
                                                      "NEWVREC",
                                                      "TRANSAV",
                                                      "TRANBAK",
                                                      "SETFNDVAL",
                                                      "IOPERFORMANCE",
                                                      "CLNIDXX",
                                                      "RNGENT",
                                                      "ORDKEY",
                                                      "OPNICON",
                                                      "SYSCFG",
                                                      "PUTHDR",
                                                      "CUST_LOGON",
                                                      "CUST_LOGOFF",
                                                      "CUST_OPC1",
                                                      "CUST_OPC2",
                                                      "CUST_OPC3",
                                                      "CUST_OPC4",
                                                      "ZVHIST",
                                                      "IOPERFORMANCEX",
                                                      "REDIVREC",
                                                      "reset_cur2",
                                                      "RTSCRIPT",
                                                      "zvSETENCRYPT",
                                                      "SESSVAL",
                                                      "SESSINC",
                                                      "SPCLSAV",
                                                      "NOFUNCT",
                                                      "NOFUNCT",
                                                      "NOFUNCT",
                                                      "NOFUNCT",
                                                      "NOFUNCT",
                                                      "NOFUNCT",
                                                      "KZV_MAKE",
                                                      "KZV_OPEN",
                                                      "KZV_CLOSE",
                                                      "KZV_WRITE",
                                                      "KZV_READ",
                                                      "KZV_START",
                                                      "KZV_NEXTPREV",
                                                      "KZV_REWDEL",
                                                      "KZV_DELETE",
                                                      "KZV_UNLOCK",
                                                      "KZV_VERSION",
                                                      "KZV_SQLINFO",
                                                      "KZV_SQLLINK",
                                                      "KZV_COPY",
                                                      "DUMMY",
                                                      "DUMMY",
                                                      "DUMMY",
                                                      "DUMMY",
                                                      "NOFUNCSEP",
                                                      "PUTKSEGDEF",
                                                      "GETKSEGDEF",
                                                      "XFMKSEGDEF",
                                                      "zvunic",
                                                      "GETXCREBLK",
                                                      "ZVFLUSHX",
                                                      "ZVASYNC",
                                                      "zvksegswpchk",
                                                      "zvSNAPSHOT",
                                                      "zvSYSPUT",
                                                      "zvCLSNAM",
                                                      "zvSysQueueOpen",
                                                      "zvSysQueueClose",
                                                      "zvSysQueueWrite",
                                                      "zvSysQueueLIFOWrite",
                                                      "zvSysQueueRead",
                                                      "zvSysQueueMlen",
                                                      "zvSysQueueCount",
                                                      "zvNotify",
                                                      "ALCRNG",
                                                      "BLKIREC",
                                                      "TRANUSR",
                                                      "zvReplSetPosByLogPos",
                                                      "zvReplSetPosByTime",
                                                      "zvReplGetFileName",
                                                      "zvReplGetNextChange",
                                                      "zvReplPersistMinLog",
                                                      "SETCBRBL",
                                                      "zvFILMTX",
                                                      "zvLOKLST",
                                                      "zvFILBLK",
                                                      "zvSETCFG",
                                                      "zvFILWCD",
                                                      "zvQUIET",
                                                      "zvLOKTIMOUT",
                                                      "zvUPDTICU",
                                                      "zvGetOpenFiles",
                                                      "zvGetFileUsers",
                                                      "zvGetFileLocks",
                                                      "zvLOKDYN",
                                                      "zvReplAgentOp",
                                                      "zvTransferFile",
                                                      "ESTRNG",
                                                      "zvSEQUENCE",
                                                      "zvMASTERCTL",
                                                      "zvDISTINCTestXtd",
                                                      "zvDISTINCTsetXtd",
                                                      "zvVERIFYidx",
                                                      "addIDfield",
                                                      "delIDfield",
                                                      "getIDfield",
                                                      "resetIDfield",
                                                      "wchIDfield",
                                                      "zvMEMSTAT",
                                                      "zvSETCOMPRESS",
                                                      "xtdatrIDfield",
                                                      "zvCopyFile",
                                                      "zvVerifyFile",
                                                      "GETFILX",
                                                      "zvDeferredIndexControl",
                                                      "zvRecordUpdateCallbackControl",
                                                      "NOFUNCSEP"};

}  // namespace

// Switches server-side function timing on or off, or clears it, as the request's "mode" string
// says. It returns nothing, so the caller learns the outcome only through *reply, which always
// ends up holding either success or an error.
void setFunctionTiming(json_object* request, json_object** reply) {
  // mode stays null unless the lookup fills it in.
  const char* mode = nullptr;
  // A failed lookup and a lookup that yields a null string are treated alike, so the string
  // comparisons below never see a null pointer.
  if (!zvJsonGetStringByName(request, "mode", &mode) || !mode) {
    // A missing mode is reported before any snapshot call, so the server's timing state is left
    // exactly as it was.
    zvJsonSetError(9007, "zvMonSetFunctionTiming - Invalid parameter - Missing mode in the request", *reply);
    return;
  }
  // The match uses strcasecmp, so it ignores case: "Start", "STOP" and "Clear" all map to their
  // actions. For example, "Clear" picks RL_SNAP_TIMING_CLEAR. Any other text falls through to 0,
  // which the next check treats as no action.
  int action = strcasecmp(mode, "start") == 0   ? RL_SNAP_TIMING_START
               : strcasecmp(mode, "stop") == 0  ? RL_SNAP_TIMING_STOP
               : strcasecmp(mode, "clear") == 0 ? RL_SNAP_TIMING_CLEAR
                                                : 0;
  // A mode the server has no switch for changes nothing: success would say it did.
  if (!action) {
    // The error code is the same 9007 as a missing mode. Only the message tells the two request
    // faults apart.
    zvJsonSetError(9007, "zvMonSetFunctionTiming - Unknown mode", *reply);
    return;
  }
  // A switch request wants nothing back, so both buffers are null and the length is 0. The action
  // code alone tells the snapshot call what to do.
  int r = api.zvSNAPSHOT(action, nullptr, nullptr, 0);
  // The not-administrator result gets its own message so the caller sees a refusal for lack of
  // rights rather than a generic failure. The code placed in the reply is still r itself.
  if (r == RL_MON_NOT_ADMINISTRATOR) {
    zvJsonSetError(r, "zvMonSetFunctionTiming error - only an administrator of this server changes its timing", *reply);
    return;
  }
  // Any other nonzero result is passed through unchanged as the reply's error code, with a generic
  // message.
  if (r != 0) {
    zvJsonSetError(r, "zvMonSetFunctionTiming error", *reply);
    return;
  }
  // Success is written only when the snapshot call returned 0.
  zvJsonSetSuccess(*reply);
}

// Takes a system snapshot from the server and turns its per-function timing entries into a
// "Functions" array of rows. Each row holds the number, the name when known, the call count and
// the total time. Returns 0 on success; on a snapshot error it returns the error code and also
// writes it into *reply.
int functionTimingReport(json_object** reply) {
  // The block is zero-filled, so any byte the server leaves unwritten reads as zero rather than as
  // leftover memory.
  std::vector<unsigned char> block(kTimingBuffer, 0);
  // RL_SNAP_SYSTEM asks for the snapshot to be written into block, up to kTimingBuffer bytes.
  int r = api.zvSNAPSHOT(RL_SNAP_SYSTEM, nullptr, block.data(), kTimingBuffer);
  // The return value of zvJsonSetError becomes this function's result, so the caller and the reply
  // carry the same error.
  if (r != 0) return zvJsonSetError(r, "SnapShot Error", *reply);
  // The array is allocated before any parsing. If allocation fails, the function stops at once and
  // returns 9010.
  zvJsonPtr functions(zvJsonAllocArray());
  if (!functions) return 9010;
  // Reads four bytes at any byte offset through memcpy, so alignment does not matter. The value
  // comes back in the block's byte order, and the caller must swap it when reverse is set.
  auto u32 = [&](size_t at) {
    uint32_t v;
    memcpy(&v, block.data() + at, 4);
    return v;
  };
  // The byte at offset 1252 decides the byte order. Any value other than 2 means every multi-byte
  // field read below must be byte-swapped before use.
  bool reverse = block[1252] != 2;
  int64_t ticks;
  // ticks is the divisor that turns each raw total into TotalTime. It is copied whole with memcpy,
  // like every other field.
  memcpy(&ticks, block.data() + 456, 8);
  // fixlen, read at offset 8, is where the entry area starts. varlen, read at offset 12, is only
  // ever tested for zero or nonzero.
  uint32_t varlen = u32(12), fixlen = u32(8);
  // The three header values are swapped together, so every later test compares native values.
  if (reverse) {
    ticks = int64_t(__builtin_bswap64(uint64_t(ticks)));
    varlen = __builtin_bswap32(varlen);
    fixlen = __builtin_bswap32(fixlen);
  }
  // In native byte order, a nonzero varlen is refused with 999 unless bit 0x10000000 is set in the
  // word at offset 1068. In reversed order this test is skipped, so that word is never read
  // unswapped.
  if (!reverse && varlen != 0 && !(u32(1068) & 0x10000000)) {
    return zvJsonSetError(999, "zvMonGetFunctionTiming error", *reply);
  }
  // Entries are read only as far as the block reaches.
  if (varlen != 0 && fixlen >= 8 && size_t(fixlen) + 8 <= block.size()) {
    // last sits 4 bytes past fixlen and is the index of the final entry, counted inclusively: last
    // 3 means entries 0 to 3. The test fixlen + 8 <= block.size() above keeps this four-byte read
    // inside the block.
    int32_t last;
    memcpy(&last, block.data() + fixlen + 4, 4);
    if (reverse) last = int32_t(__builtin_bswap32(uint32_t(last)));
    // room counts the whole 16-byte entries that fit after the 8-byte header at fixlen. For
    // example, fixlen 100 gives (8192 - 108) / 16 = 505, and the 4 leftover bytes are ignored.
    // This also guarantees every entry read below ends inside the block.
    size_t room = (block.size() - fixlen - 8) / 16;
    // The loop stops at whichever limit comes first, last or room. i is 64-bit, so even the
    // largest int32 last cannot overflow the counter. A negative last gives no rows at all.
    for (int64_t i = 0; i <= int64_t(last) && size_t(i) < room; ++i) {
      // Entry i starts at fixlen + 8 + 16 * i. For example, fixlen 100 and i 2 give offset 140.
      // Within an entry, the function number is at +0, the call count at +4, and the eight-byte
      // total at +8.
      size_t at = fixlen + 8 + 16 * size_t(i);
      uint32_t number = u32(at), count = u32(at + 4);
      uint64_t total;
      memcpy(&total, block.data() + at + 8, 8);
      // Each field is swapped at its own width: two 32-bit swaps and one 64-bit swap, matching how
      // they were read.
      if (reverse) {
        number = __builtin_bswap32(number);
        count = __builtin_bswap32(count);
        total = __builtin_bswap64(total);
      }
      // A row is created for every entry in range, whether or not its number has a name.
      json_object* row = zvJsonAlloc();
      // Number is always written, so rows without a name can still be told apart.
      zvJsonAddInt(row, "Number", int32_t(number));
      // RL_MON_FUNCTIONS is the table's size, so this test keeps the lookup in range. For example,
      // number 5 gives "DELREC", while a number at or beyond the table size gives a row with no
      // "Name" field.
      if (number < RL_MON_FUNCTIONS) zvJsonAddString(row, "Name", kFunctionNames[number]);
      // The count is read unsigned and written as a signed 32-bit value.
      zvJsonAddInt(row, "CallCount", int32_t(count));
      // TotalTime is the total divided by ticks. For example, a total of 5000 with ticks 1000
      // gives 5.0. When ticks is 0 the value is 0.0 instead of a division by zero.
      zvJsonAddDouble(row, "TotalTime", ticks != 0 ? double(total) / double(ticks) : 0.0);
      // Rows are appended in the order they appear in the block, so the array follows the server's
      // entry order.
      zvJsonArrayAdd(functions.get(), row);
    }
  }
  // Success is set even when no entries were read, for example when varlen is 0 or fixlen fails
  // the bounds test. In that case the reply carries an empty "Functions" array.
  zvJsonSetSuccess(*reply);
  // release() hands the array to the reply, so functions no longer holds it once it is attached.
  zvJsonAdd(*reply, "Functions", functions.release());
  // 0 matches the success just written into the reply.
  return 0;
}

}  // namespace finch
