// Reading a request frame into a document under bounds: nesting depth,
// number of values, and the memory the document may take, charged as it
// grows against one budget shared by every parse in flight. Nothing here
// recurses, so no frame can reach a connection thread's stack limit.
#include <malloc.h>

#include <atomic>
#include <string>
#include <vector>

#include "wren.h"
#include "yxbudget.h"

namespace wren {
namespace {

// What one value costs the heap, roughly but never much below the truth:
// the value itself (twice over in an array, whose storage doubles as it
// grows), the node of an object member with its key, the heap block of a
// text, and each container's own block with the allocator's overhead.
constexpr size_t kValueCost = 16;
constexpr size_t kArraySlotCost = 32;
constexpr size_t kMemberCost = 96;
constexpr size_t kContainerCost = 64;
constexpr size_t kTextCost = 48;
constexpr size_t kShortTextLength = 15;  // kept inside the string object itself

// Returned to the system after a document this large has gone.
constexpr size_t kTrimAbove = 4u * 1024 * 1024;

size_t textCost(size_t length) { return kTextCost + (length > kShortTextLength ? length + 1 : 0); }

// The library's exception id for a number past the range of a double.
constexpr int kLibraryNumberOverflow = 406;

// How many such numbers one request may hold: each costs a reading more.
constexpr int kMaxHugeNumbers = 64;

// A number past the range of a double, ending at byte `end` of the text read.
struct HugeNumber {
  size_t end;
  std::string token;
};

// Makes the number a JSON text in the text read: the request's document
// holds it as that text, which a JSON field stores as sent and a numeric
// field refuses as out of range.
void quoteHugeNumber(std::string& text, const HugeNumber& huge) {
  size_t start = huge.end >= huge.token.size() ? huge.end - huge.token.size() : 0;
  if (text.compare(start, huge.token.size(), huge.token) != 0) start = text.rfind(huge.token, huge.end);
  if (start == std::string::npos) throw JsonNotTaken("The number " + huge.token + " is outside the range of a double.");
  text.insert(start + huge.token.size(), 1, '"');
  text.insert(start, 1, '"');
}

[[noreturn]] void refuse(const std::string& message) { throw RequestRefused(message); }

// Builds the document from the parser's events, keeping the bounds as it
// goes: a request that passes one is dropped at that point.
class BoundedBuilder : public nlohmann::json_sax<json> {
 public:
  BoundedBuilder(json& root, ParseMemory& memory, std::string& sentId)
      : root_(root), memory_(memory), sentId_(sentId) {}

  bool null() override { return add(nullptr); }
  bool boolean(bool value) override { return add(value); }
  bool number_integer(number_integer_t value) override { return add(value); }
  bool number_unsigned(number_unsigned_t value) override { return add(value); }
  bool number_float(number_float_t value, const string_t& sent) override {
    add(value);
    // A fraction or exponent, or digits past 64 bits: the value does not
    // write back the text the id was sent as.
    if (atRequestId()) sentId_ = sent;
    return true;
  }
  bool string(string_t& value) override {
    charge(textCost(value.size()));
    return add(std::move(value));
  }
  bool binary(binary_t&) override { refuse("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    charge(kMemberCost + (name.size() > kShortTextLength ? name.size() + 1 : 0));
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t end, const std::string& token, const nlohmann::detail::exception& failure) override {
    // The text passed the system's reader, so this is a number the library
    // cannot hold. RFC 8259 allows it: the reading goes on with it as its
    // text, except as the request's id, which is matched by value.
    if (failure.id == kLibraryNumberOverflow) {
      if (atRequestId()) throw JsonNotTaken("The number " + token + " is outside the range of a double.");
      throw HugeNumber{end, token};
    }
    throw failure;  // the library's own description, as a plain parse gives it
  }

 private:
  void charge(size_t bytes) {
    if (!memory_.charge(bytes))
      refuse("The request needs more memory than the server gives one request now (" +
             std::to_string(kMaxDocumentMemory) + " bytes at most, less while many large requests run): "
             "send it in smaller parts.");
  }

  template <class Value>
  json* place(Value&& value) {
    if (++values_ > kMaxDocumentValues)
      refuse("The request holds more than " + std::to_string(kMaxDocumentValues) + " values.");
    if (open_.empty()) {
      charge(kValueCost);
      root_ = json(std::forward<Value>(value));
      return &root_;
    }
    json& parent = *open_.back();
    if (parent.is_array()) {
      charge(kArraySlotCost);
      parent.emplace_back(std::forward<Value>(value));
      return &parent.back();
    }
    if (atRequestId()) sentId_.clear();  // of a repeated "id" the last counts
    json& slot = parent[key_];
    slot = json(std::forward<Value>(value));
    return &slot;
  }

  // The value being placed is the member "id" of the request object.
  bool atRequestId() const { return open_.size() == 1 && open_[0]->is_object() && key_ == "id"; }

  template <class Value>
  bool add(Value&& value) {
    place(std::forward<Value>(value));
    return true;
  }

  bool open(json container) {
    if (open_.size() >= kMaxDocumentDepth)
      refuse("The request nests arrays and objects deeper than " + std::to_string(kMaxDocumentDepth) + " levels.");
    charge(kContainerCost);
    open_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  json& root_;
  ParseMemory& memory_;
  std::vector<json*> open_;  // the containers being filled, outermost first
  std::string key_;
  size_t values_ = 0;
  std::string& sentId_;
};

// Reads only what a token check needs: the text member "authToken" of the
// top-level member "params". Nothing is built; nesting is bounded as in a
// full parse. A value inside an object always follows its key, so the last
// key read names the member a value or container belongs to.
class TokenFinder : public nlohmann::json_sax<json> {
 public:
  std::string token;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& text) override {
    if (open_.size() == 2 && open_[1].isParams && key_ == "authToken") token = std::move(text);
    return true;
  }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Open {
    bool object;
    bool isParams;  // the object "params" of the top-level object
  };

  bool enter(bool object) {
    if (open_.size() >= kMaxDocumentDepth) return false;
    bool isParams = object && open_.size() == 1 && open_[0].object && key_ == "params";
    open_.push_back({object, isParams});
    return true;
  }
  bool leave() {
    open_.pop_back();
    return true;
  }

  std::vector<Open> open_;
  std::string key_;
};

// Reads only the member "id" of the top-level object, however deep the rest
// nests: the id of a request refused for its nesting still answers it.
class IdFinder : public nlohmann::json_sax<json> {
 public:
  json id = nullptr;       // as when none can be read (JSON-RPC 2.0's null)
  std::string sentId;      // a number's text, where its value would not write it back

  bool null() override { return take(nullptr); }  // answered as sent
  bool boolean(bool) override { return take(nullptr); }  // no id: answered null
  bool number_integer(number_integer_t value) override { return take(value); }
  bool number_unsigned(number_unsigned_t value) override { return take(value); }
  bool number_float(number_float_t, const string_t& sent) override {
    if (!atId()) return true;
    id = 0;  // a stand-in: the reply is written with the text sent
    sentId = sent;
    return true;
  }
  bool string(string_t& text) override { return take(text); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return enter(true); }
  bool start_array(std::size_t) override { return enter(false); }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool atId() const { return depth_ == 1 && topIsObject_ && key_ == "id"; }
  template <class Value>
  bool take(Value&& value) {
    if (!atId()) return true;
    id = json(std::forward<Value>(value));  // of a repeated "id" the last counts
    sentId.clear();
    return true;
  }
  bool enter(bool object) {
    if (depth_ == 0) topIsObject_ = object;
    if (atId()) id = nullptr;  // an id that is a container is no id
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }

  size_t depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
};

}  // namespace

ParseMemory::~ParseMemory() {
  const size_t held = held_;
  giveBack();
  if (held > kTrimAbove) malloc_trim(0);
}

void ParseMemory::giveBack() {
  if (held_ > 0) yx::MemoryBudget::process().release(held_);
  held_ = 0;
}

// The request's parse is held in the process's one budget, beside the
// other applications' parses and replies.
bool ParseMemory::charge(size_t bytes) {
  if (held_ + bytes > kMaxDocumentMemory) return false;
  if (!yx::MemoryBudget::process().reserve(bytes)) return false;
  held_ += bytes;
  return true;
}

json parseRequest(const std::string& text, ParseMemory& memory, std::string& sentId) {
  // The system's one reading of JSON decides what is JSON; the library
  // builds only what it has passed.
  VOKTJsonShape shape;
  const VOKTJsonParseStatus checked =
      zvJsonCheck(text.data(), text.size(), &shape, int(kMaxDocumentDepth), kMaxDocumentValues);
  if (checked.error == VOKT_JSON_TOO_DEEP)
    throw JsonNotTaken("The request nests arrays and objects deeper than " + std::to_string(kMaxDocumentDepth) +
                       " levels.");
  if (checked.error == VOKT_JSON_TOO_LARGE)
    refuse("The request holds more than " + std::to_string(kMaxDocumentValues) + " values.");
  if (checked.error != VOKT_JSON_PARSED)
    throw FrameNotJson("parse error at byte " + std::to_string(checked.offset) + ": the request is not JSON.");
  json document;
  std::string quoted;  // the text with its numbers past a double quoted, once there are any
  for (int huge = 0;; ++huge) {
    sentId.clear();
    BoundedBuilder builder(document, memory, sentId);
    try {
      json::sax_parse(quoted.empty() ? text : quoted, &builder);
      break;
    } catch (const HugeNumber& number) {
      if (huge == kMaxHugeNumbers)
        throw JsonNotTaken("The request holds more than " + std::to_string(kMaxHugeNumbers) +
                           " numbers past the range of a double.");
      if (quoted.empty()) quoted = text;
      quoteHugeNumber(quoted, number);
      document = json();
      memory.giveBack();
    }
  }
  // The library reads -0 as the integer 0, which writes back as "0": an id of
  // 0 is looked up as sent (rare, so the second reading costs little).
  if (sentId.empty() && document.is_object()) {
    const auto id = document.find("id");
    if (id != document.end() && id->is_number_integer() && *id == 0) idOfRequestText(text, sentId);
  }
  return document;
}

json idOfRequestText(const std::string& text, std::string& sentId) {
  sentId.clear();
  zvJsonPtr request(zvJsonFromStringAsSent(text.data(), text.size()));
  if (!request) {  // nested past the bound: read for its id alone
    IdFinder finder;
    json::sax_parse(text, &finder);
    sentId = finder.sentId;
    return finder.id;
  }
  json_object* member = nullptr;
  if (!request || !zvJsonGetByName(request.get(), "id", &member)) return nullptr;
  if (!member) return nullptr;  // a null id is answered as sent
  if (json_object_is_type(member, json_type_string)) return json_object_get_string(member);
  if (!json_object_is_type(member, json_type_int) && !json_object_is_type(member, json_type_double)) return nullptr;
  const char* sent = json_object_to_json_string_ext(member, JSON_C_TO_STRING_PLAIN);
  if (sent == nullptr) return nullptr;
  sentId = sent;
  return 0;  // a stand-in: the reply is written with the text sent
}

std::string findAuthToken(const std::string& text) {
  TokenFinder finder;
  json::sax_parse(text, &finder);
  return finder.token;
}

}  // namespace wren
