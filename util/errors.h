// The exceptions the program raises itself, each with its fixed text.
#ifndef VANDREL_UTIL_ERRORS_H_
#define VANDREL_UTIL_ERRORS_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace vandrel {

// Base of every error the program raises itself. Beside its text, which callers compare and
// which never changes, an error may carry the file it concerns and, for the user, the reason in
// words ("record 3 runs past the end of the file"); both are empty unless set.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  const std::string& path() const { return path_; }
  const std::string& detail() const { return detail_; }
  // The detail, or what() when there is none: never empty.
  std::string Reason() const { return detail_.empty() ? what() : detail_; }

  void set_path(std::string path) { path_ = std::move(path); }
  void set_detail(std::string detail) { detail_ = std::move(detail); }
  // Puts `context` and ": " in front of Reason(), so that a caller who knows more than the place
  // that raised (which message of a packet) adds it on the way out: "message 2 at offset 221: "
  // + "unknown message type 3".
  void AddContext(std::string_view context);

 private:
  std::string path_;
  std::string detail_;
};

// A malformed byte stream; the message is always "Invalid stream format." unless a caller of the
// stream layer gives another ("Stream read error", "Stream write error").
class StreamError : public Error {
 public:
  StreamError() : Error("Invalid stream format.") {}
  explicit StreamError(const std::string& what) : Error(what) {}

  // "Invalid stream format." with `detail` saying what is wrong.
  static StreamError Malformed(std::string detail);
};

// An index outside 0 .. Count - 1: "List index exceeds bounds (%d)".
class ListError : public Error {
 public:
  explicit ListError(long long index);
};

// A failed file operation; carries the path and errno. Its detail is `what` with its first letter
// in lower case, then ": " and the errno text when there is one ("cannot create file: Not a
// directory").
class FileError : public Error {
 public:
  FileError(const std::string& what, const std::string& path, int err);
  // The failed action as given ("Cannot open file"), without the path and the host's text.
  const std::string& action() const { return action_; }
  int err() const { return err_; }

 private:
  std::string action_;
  int err_;
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_ERRORS_H_
