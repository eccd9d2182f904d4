// The "record" resource: read (GET), insert (POST), replace (PUT), change
// (PATCH) and delete (DELETE) records by their record id.
#include <cstring>

#include "gannet.h"

namespace gannet {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kReadLock = 2;
constexpr int kWriteLock = 4;

// With a lock mode set, the find also waits for the record's lock: a
// failure says which of the two stopped it.
int seekRecordById(RLHANDLE record, int64_t id, json_object* reply) {
  int rc = rlFindRecordById(record, id, 0);
  if (rc == 0) return 200;
  if (rc == RL_NOT_FOUND) return setError(reply, rc, "record cannot be found", 404);
  if (rc == RL_NO_TABLE) return setError(reply, rc, "cannot access table", 404);  // dropped since its open
  if (rc == RL_LOCK_TIMED_OUT) return setError(reply, rc, "record locked by another session", 500);
  return setError(reply, rc, "cannot retrieve record", 500);
}

// The record the id names, sought as seekRecordById does. A record id is a
// whole decimal number (a falling identity makes negative ones) and nothing
// else: an id read up to its first stray character ("7abc", "5.9", "3,4")
// would act on a record the client never named, so it names no record.
int seekRecordByIdText(RLHANDLE record, const char* idText, json_object* reply) {
  int64_t id = 0;
  if (!wholeDecimalOf(idText, &id)) return setError(reply, RL_NOT_FOUND, "record cannot be found", 404);
  return seekRecordById(record, id, reply);
}

int getRecord(RLHANDLE record, const char* id, json_object* reply) {
  rlSetLockMode(record, kReadLock);
  rlClearRecord(record);
  int status = seekRecordByIdText(record, id, reply);
  if (status == 200) status = recordToJson(record, nullptr, reply);
  rlSetLockMode(record, 0);
  return status;
}

// Commits when status is 200, else aborts; the status of the whole.
int endTransaction(RLHANDLE record, int status, json_object* reply) {
  if (status != 200) {
    rlAbortTransaction(record);
    return status;
  }
  int rc = rlCommitTransaction(record);
  if (rc != 0) return setError(reply, rc, "transaction commit failed", 500);
  return 200;
}

// Inserts one item; its id goes to ids (an array body) or becomes "_id".
int postItem(RLHANDLE record, json_object* item, json_object* ids, json_object* reply) {
  int status = setRecordFields(record, item, reply, "array item");
  if (status != 200) return status;
  int rc = rlWriteRecord(record);
  if (rc != 0) return setError(reply, rc, "record write failed", writeStatus(rc));
  int64_t id = 0;
  rc = rlGetRecordId(record, &id);
  if (rc != 0) return setError(reply, rc, "record id retrieval failed", 500);
  if (ids)
    json_object_array_add(ids, json_object_new_int64(id));
  else
    json_object_object_add(reply, kRecordIdMember, json_object_new_int64(id));
  return 200;
}

int postRecord(RLHANDLE record, json_object* body, json_object* reply) {
  rlBeginTransaction(record);
  bool many = json_object_is_type(body, json_type_array);
  json_object* ids = nullptr;
  if (many) {
    ids = json_object_new_array();
    if (!ids) {
      rlAbortTransaction(record);
      return setError(reply, kOutOfMemory, "Out of memory", 500);
    }
    json_object_object_add(reply, "_ids", ids);
  }
  size_t count = many ? json_object_array_length(body) : 1;
  int status = 200;
  for (size_t i = 0; i < count && status == 200; ++i)
    status = postItem(record, many ? json_object_array_get_idx(body, i) : body, ids, reply);
  status = endTransaction(record, status, reply);
  // Nothing was stored: the ids given to the items the abort undid go to
  // later records, so an answer naming them would name other records.
  if (status != 200) json_object_object_del(reply, many ? "_ids" : kRecordIdMember);
  return status;
}

// Locks, opens the transaction and finds the record of an update or delete.
int seekForWrite(RLHANDLE record, const char* id, json_object* reply) {
  rlSetLockMode(record, kWriteLock);
  rlBeginTransaction(record);
  rlClearRecord(record);
  return seekRecordByIdText(record, id, reply);
}

// The write of an update or delete waits for the file no longer than one
// busy time-out from when it began waiting for the record's lock: a change
// that got the record late must not wait a whole time-out again.
int writeFound(RLHANDLE record, SteadyClock::time_point began, int (*write)(RLHANDLE)) {
  appkit::WriteWaitedSince waited(record, began);
  return write(record);
}

// The identity's values are the engine's: an insert (current none) may
// name it only as null, for the server to give it; an update only with the
// value it has (a body read by GET and put back), never another one, which
// the engine would refuse as no failure of the client's.
int checkIdentityValue(RLHANDLE record, json_object* body, const int64_t* current, json_object* reply) {
  const char* identity = rlGetIdentityFieldName(record);
  json_object* sent = nullptr;
  if (!identity || !json_object_is_type(body, json_type_object) || !json_object_object_get_ex(body, identity, &sent))
    return 200;
  if (current ? json_object_is_type(sent, json_type_int) && json_object_get_int64(sent) == *current : sent == nullptr)
    return 200;
  return setJsonFormatError(reply, "%s", appkit::identityValueRefused(identity).c_str());
}

int checkIdentityKept(RLHANDLE record, json_object* body, json_object* reply) {
  int64_t current = 0;
  if (!rlGetIdentityFieldName(record) || rlGetIdentityValue(record, &current) != 0) return 200;
  return checkIdentityValue(record, body, &current, reply);
}

// PUT: every field but the identity becomes null before the body applies.
int resetFields(RLHANDLE record, json_object* reply) {
  const char* identity = rlGetIdentityFieldName(record);
  for (int i = rlGetFieldCount(record) - 1; i >= 0; --i) {
    if (identity && std::strcmp(rlGetFieldName(rlGetField(record, i)), identity) == 0) continue;
    int rc = rlClearField(record, i);
    if (rc != 0) return setError(reply, rc, "field reset failed", 500);
  }
  return 200;
}

int putRecord(RLHANDLE record, const char* id, json_object* body, json_object* reply, bool patch) {
  const SteadyClock::time_point began = SteadyClock::now();
  int status = seekForWrite(record, id, reply);
  if (status == 200) status = checkIdentityKept(record, body, reply);
  if (status == 200 && !patch) status = resetFields(record, reply);
  if (status == 200) status = jsonToRecord(record, body, reply, "request body");
  if (status == 200) {
    int rc = writeFound(record, began, rlWriteRecord);
    if (rc != 0) status = setError(reply, rc, "record write failed", writeStatus(rc));
  }
  return endTransaction(record, status, reply);
}

int deleteRecord(RLHANDLE record, const char* id, json_object* reply) {
  const SteadyClock::time_point began = SteadyClock::now();
  int status = seekForWrite(record, id, reply);
  if (status == 200) {
    int rc = writeFound(record, began, rlDeleteRecord);
    if (rc != 0) status = setError(reply, rc, "record delete failed", writeStatus(rc));
  }
  return endTransaction(record, status, reply);
}

}  // namespace

// A table dropped by another connection between its open and the write
// is missing, as an open would have answered.
int writeStatus(int rc) {
  if (rc == RL_NO_TABLE) return 404;
  return rc == RL_DUPLICATE_KEY || rc == 420 ? 409 : 500;
}

int setRecordFields(RLHANDLE record, json_object* item, json_object* reply, const char* context) {
  rlClearRecord(record);
  int status = checkIdentityValue(record, item, nullptr, reply);
  return status == 200 ? jsonToRecord(record, item, reply, context) : status;
}

int readRecordKept(ConnectionLease& lease, const char* table, const char* id, json_object* reply) {
  if (RLHANDLE record = lease.keptRecord(table)) {
    int status = getRecord(record, id, reply);
    json_object* code = nullptr;
    bool missing = status == 404 && json_object_object_get_ex(reply, "_errorCode", &code) &&
                   json_object_get_int(code) == RL_NOT_FOUND;
    if (status == 200 || missing) return status;
    lease.forgetKept(table);
    removeMembers(reply);
  }
  return handleRecord(lease.database(), table, id, WEBAPP_METHOD_GET, nullptr, reply);
}

int handleRecord(RLHANDLE database, const char* table, const char* id, int method, json_object* body,
                 json_object* reply) {
  int status;
  RLHANDLE record = openTableRecord(database, table, &status, reply);
  if (!record) return status;
  switch (method) {
    case WEBAPP_METHOD_GET:
      status = getRecord(record, id, reply);
      break;
    case WEBAPP_METHOD_POST:
      status = postRecord(record, body, reply);
      break;
    case WEBAPP_METHOD_PUT:
    case WEBAPP_METHOD_PATCH:
      status = putRecord(record, id, body, reply, method == WEBAPP_METHOD_PATCH);
      break;
    case WEBAPP_METHOD_DELETE:
      status = deleteRecord(record, id, reply);
      break;
    default:
      status = setError(reply, kNotImplemented, "Record request not yet implemented", 501);
  }
  closeTableRecord(record);
  return status;
}

}  // namespace gannet
