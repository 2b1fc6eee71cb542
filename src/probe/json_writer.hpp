#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestralux::probe {

// Builds one JSON document in the report's layout: two spaces per level,
// every key and element on a line of its own, empty containers as [] and {}
// on their key's line. The caller keeps the nesting right: a value after
// key() belongs to that key, every open has its close. Not for several tasks
// at once.
class JSONWriter {
 public:
  void OpenObject() { open('{'); }
  void CloseObject() { close('}'); }
  void OpenArray() { open('['); }
  void CloseArray() { close(']'); }

  void Key(std::string_view name);

  // Values: inside an array each is an element, after Key the key's value.
  void Text(std::string_view s);
  void Integer(std::int64_t v);
  void Number(double v);
  void Boolean(bool v);
  void Null();

  // A key and its value.
  void Text(std::string_view name, std::string_view s) {
    Key(name);
    Text(s);
  }
  void Integer(std::string_view name, std::int64_t v) {
    Key(name);
    Integer(v);
  }
  void Number(std::string_view name, double v) {
    Key(name);
    Number(v);
  }
  void Boolean(std::string_view name, bool v) {
    Key(name);
    Boolean(v);
  }

  // The document, ended by a line feed.
  std::string Take() && { return std::move(out_) + '\n'; }

 private:
  void open(char c);
  void close(char c);
  void item();
  void newline();
  void quoted(std::string_view s);

  std::string out_;
  std::vector<int> counts_;  // elements written so far, one per open container
  bool afterKey_ = false;
};

}  // namespace kestralux::probe
