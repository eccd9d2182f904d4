// The plug-in and the applications may be built by different compilers and
// languages; each shared record must have one layout for all of them.
#include <gtest/gtest.h>

#include "osprey_plugin.h"
#include "osprey_server.h"
#include "osprey_webapp.h"

#include "records_layout.h"

namespace {

// These are the same macros as in the C file, defined again here so that the C++ compiler works
// out each offset and size under its own layout rules.
#define FIELD(record, field) \
  { #record "." #field, offsetof(record, field) }
#define SIZE(record) \
  { "sizeof " #record, sizeof(record) }

// The same table as in records_layout_c.c.
const RecordLayoutEntry layoutInCxx[] = {SIZE(PluginInfo),
                                         FIELD(PluginInfo, configType),
                                         FIELD(PluginInfo, configPath),
                                         SIZE(PluginEntry),
                                         FIELD(PluginEntry, call),
                                         FIELD(PluginEntry, info),
                                         FIELD(PluginEntry, state),
                                         SIZE(PluginList),
                                         FIELD(PluginList, count),
                                         SIZE(ServerContext),
                                         FIELD(ServerContext, shuttingDown),
                                         FIELD(ServerContext, serverValue),
                                         FIELD(ServerContext, serverName),
                                         FIELD(ServerContext, control),
                                         SIZE(WebServerThreadData),
                                         FIELD(WebServerThreadData, web_thread_count),
                                         FIELD(WebServerThreadData, state),
                                         FIELD(WebServerThreadData, config),
                                         FIELD(WebServerThreadData, agentMaster),
                                         FIELD(WebServerThreadData, logCallback),
                                         SIZE(WebAppInitRecord),
                                         FIELD(WebAppInitRecord, unicode),
                                         FIELD(WebAppInitRecord, bodyByMethod),
                                         FIELD(WebAppInitRecord, connTypes),
                                         FIELD(WebAppInitRecord, description),
                                         FIELD(WebAppInitRecord, configPath),
                                         FIELD(WebAppInitRecord, pluginGet),
                                         SIZE(WebAppRequestRecord),
                                         FIELD(WebAppRequestRecord, url),
                                         FIELD(WebAppRequestRecord, allocate),
                                         FIELD(WebAppRequestRecord, bodyLength),
                                         SIZE(UTILKW),
                                         FIELD(UTILKW, value)};

// Each entry's label is checked next to its value. If the two tables fall out of step, the label
// check shows at which index they first disagree.
TEST(SharedRecords, CAndCxxAgreeOnEveryLayout) {
  size_t count = 0;
  const RecordLayoutEntry* inC = recordLayoutC(&count);
  // This is an ASSERT rather than an EXPECT because, with unequal counts, the loop would index
  // past the end of the shorter table.
  ASSERT_EQ(count, std::size(layoutInCxx));
  for (size_t i = 0; i < count; ++i) {
    EXPECT_STREQ(inC[i].what, layoutInCxx[i].what);
    // The streamed label names the record or field whose offset or size differs between the C and
    // C++ builds.
    EXPECT_EQ(inC[i].value, layoutInCxx[i].value) << layoutInCxx[i].what;
  }
}

// Mixes the state helpers with direct reads of the field, to show they act on the record passed in
// and not on a copy.
TEST(SharedRecords, ServerStateIsReadAndWrittenInPlace) {
  // The empty braces zero every field, and the test expects that zeroed state to load as
  // WEB_SERVER_STARTING.
  WebServerThreadData record{};
  EXPECT_EQ(webServerStateLoad(&record), WEB_SERVER_STARTING);
  webServerStateStore(&record, WEB_SERVER_STOP_REQUESTED);
  // Reading the field directly shows the store wrote into this record's own state member.
  EXPECT_EQ(record.state, WEB_SERVER_STOP_REQUESTED);
  EXPECT_EQ(webServerStateLoad(&record), WEB_SERVER_STOP_REQUESTED);
}

}  // namespace
