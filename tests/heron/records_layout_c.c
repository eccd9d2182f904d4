/* The shared records as a C compiler lays them out; records_layout_test.cpp
 * compares them with the C++ view. Compiling this file at all also proves the
 * headers are valid C. */
#include <stddef.h>

#include "osprey_plugin.h"
#include "osprey_server.h"
#include "osprey_webapp.h"

#include "records_layout.h"

/* Each entry pairs a label with a number: the label pastes the record and field names into one
   string literal, and the number is the field's offsetof. A mismatch in the comparison test
   therefore names the exact field that moved. */
#define FIELD(record, field) \
  { #record "." #field, offsetof(record, field) }
/* Size entries catch changes to trailing padding and to the last field, which the field offsets
   alone would not show. */
#define SIZE(record) \
  { "sizeof " #record, sizeof(record) }

/* The order of this table matches the C++ table, because the test compares entries by index. An
   entry added, removed or moved here must be changed there at the same position. */
#define RECORD_LAYOUT_TABLE                                                                                            \
  {                                                                                                                    \
    SIZE(PluginInfo), FIELD(PluginInfo, configType), FIELD(PluginInfo, configPath), SIZE(PluginEntry),                 \
        FIELD(PluginEntry, call), FIELD(PluginEntry, info), FIELD(PluginEntry, state), SIZE(PluginList),               \
        FIELD(PluginList, count), SIZE(ServerContext), FIELD(ServerContext, shuttingDown),                             \
        FIELD(ServerContext, serverValue), FIELD(ServerContext, serverName), FIELD(ServerContext, control),            \
        SIZE(WebServerThreadData), FIELD(WebServerThreadData, web_thread_count), FIELD(WebServerThreadData, state),    \
        FIELD(WebServerThreadData, config), FIELD(WebServerThreadData, agentMaster),                                   \
        FIELD(WebServerThreadData, logCallback), SIZE(WebAppInitRecord), FIELD(WebAppInitRecord, unicode),             \
        FIELD(WebAppInitRecord, bodyByMethod), FIELD(WebAppInitRecord, connTypes),                                     \
        FIELD(WebAppInitRecord, description), FIELD(WebAppInitRecord, configPath), FIELD(WebAppInitRecord, pluginGet), \
        SIZE(WebAppRequestRecord), FIELD(WebAppRequestRecord, url), FIELD(WebAppRequestRecord, allocate),              \
        FIELD(WebAppRequestRecord, bodyLength),                                                                        \
        SIZE(UTILKW), FIELD(UTILKW, value)                                                                             \
  }

/* The table is static, so its offsets and sizes come only from the C compiler. Other code reaches
   it only through recordLayoutC. */
static const RecordLayoutEntry layoutInC[] = RECORD_LAYOUT_TABLE;

/* Writes the number of entries through count and returns the first entry. The caller must pass a
   valid count pointer. */
const RecordLayoutEntry* recordLayoutC(size_t* count) {
  *count = sizeof layoutInC / sizeof layoutInC[0];
  return layoutInC;
}
