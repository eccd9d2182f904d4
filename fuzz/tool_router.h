// What the harnesses of the browser tools share: the tool started in process
// on fresh folders, as the plug-in starts it, and each input turned into a
// command and a request as the plug-in hands them to the router.
#pragma once

#include <cstdio>
#include <string>

#include "VOKTBasic.h"
#include "fuzz_input.h"
#include "ravlink.h"
#include "osprey.h"
#include "osprey_webapp.h"

extern "C" {
int32_t init(WebAppInitRecord *record, char *error, WebServerThreadData *server);
int32_t router(const char *command, const char *token, json_object *request, json_object **reply);
}

namespace fuzz {

// Starts the tool linked in on an engine whose data root and document root are
// fresh folders named after `folder`; whether it started (`tool` names it in
// the message when it did not).
inline bool start_tool(const char *folder, const char *tool) {
  static const std::string document_root = webapp_folders(folder);
  // A logon makes no server: the one the tool logs on to is made here, as
  // the plug-in makes it at start.
  rlCreateServer("BRENLOXS");
  if (document_root.empty()) return false;
  WebAppInitRecord record{};
  record.version = WEBAPP_RECORD_VERSION;
  record.documentRoot = document_root.c_str();
  char error[1032] = {};
  const bool started = init(&record, error, nullptr) == 0;
  if (!started) std::fprintf(stderr, "%s init failed: %s\n", tool, error);
  return started;
}

// The command the input's first byte chooses among `commands`.
template <size_t N>
const char *pick_command(input &in, const char *const (&commands)[N]) {
  return commands[in.byte() % N];
}

// The rest of the input as the plug-in hands a body to the router: folded and
// parsed (a body that is not JSON arrives as null). The caller releases it.
inline json_object *request_body(input &in) {
  std::string body = in.rest();
  body.resize(foldUnicodeEscapes(body.data(), body.size()));
  return zvJsonFromString(body.c_str());
}

}  // namespace fuzz
