// Inside the runtime library: the strict JSON reader and the json-c tree
// built from what it reads. The exported entry points are in VOKTBasic.h
// (zvJsonCheck, zvJsonFromString, zvJsonFromStringAsSent, zvJsonAllocJsonText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "VOKTBasic.h"

namespace vokt_json {

enum class Scalar { String, Number, True, False, Null };

// What a reader hands on, with the byte span [begin, end) of each value in
// the text (strings and names with their quotes). A false answer stops the
// reading as one that ran out of room (VOKT_JSON_TOO_LARGE).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool open(bool object) = 0;
  virtual bool close(size_t begin, size_t end) = 0;
  virtual bool key(size_t begin, size_t end) = 0;
  virtual bool scalar(Scalar kind, size_t begin, size_t end) = 0;
};

// Takes nothing: the checks alone.
class NoSink : public Sink {
 public:
  bool open(bool) override { return true; }
  bool close(size_t, size_t) override { return true; }
  bool key(size_t, size_t) override { return true; }
  bool scalar(Scalar, size_t, size_t) override { return true; }
};

struct ReadBounds {
  int maxDepth = VOKT_JSON_MAX_DEPTH;
  size_t maxValues = VOKT_JSON_MAX_VALUES;
};

// Reads one text once.
class Reader {
 public:
  Reader(const char* text, size_t length, const ReadBounds& bounds);
  VOKTJsonParseStatus read(Sink& sink);
  const VOKTJsonShape& shape() const { return shape_; }

 private:
  struct Open {
    size_t begin;
    bool object;
  };
  size_t offset() const { return size_t(p_ - begin_); }
  bool fail(VOKTJsonParseError error);
  bool skipBlanks();
  bool counted();
  bool values(Sink& sink);
  bool value(Sink& sink);
  bool memberName(Sink& sink);
  bool literal(const char* word, Scalar kind, Sink& sink);
  bool digits();
  bool number();
  bool string();
  bool unicodeEscape();

  const uint8_t* begin_;
  const uint8_t* p_;
  const uint8_t* end_;
  ReadBounds bounds_;
  VOKTJsonParseStatus status_{VOKT_JSON_PARSED, 0};
  VOKTJsonShape shape_;
  std::vector<Open> open_;
};

// What a text the reader refused under `bounds` is, for a message naming it:
// "is not JSON", "is nested deeper than 32 levels" or "holds more than N
// values" (valid JSON past a bound is not called "not JSON").
std::string refusal(VOKTJsonParseError error, const ReadBounds& bounds);

// Sets what zvJsonLastParseStatus answers on this thread.
void setLastParse(const VOKTJsonParseStatus& status);

// The content of a checked string span (quotes included), unescaped.
std::string unescape(std::string_view quoted);
// A checked JSON text without the white space outside its strings.
void appendCompact(std::string_view json, std::string& out);

// Builds the json-c tree of what a reader reads. With `sent`, the text the
// spans point into, every value writes itself as it was sent (compact).
class TreeBuilder : public Sink {
 public:
  TreeBuilder(const char* text, size_t length, std::shared_ptr<const std::string> sent);
  ~TreeBuilder() override;
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;

  // The tree (the caller's to release); null for JSON null.
  json_object* take();

  bool open(bool object) override;
  bool close(size_t begin, size_t end) override;
  bool key(size_t begin, size_t end) override;
  bool scalar(Scalar kind, size_t begin, size_t end) override;

 private:
  bool place(json_object* value);
  bool placeNull();
  void keepSent(json_object* value, size_t begin, size_t end);

  const char* text_;
  size_t length_;
  std::shared_ptr<const std::string> sent_;
  json_object* root_ = nullptr;
  std::vector<json_object*> open_;
  std::string key_;
};

}  // namespace vokt_json
