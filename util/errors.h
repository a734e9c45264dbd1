// Exceptions of the class library layer, with the system's exact texts.
#ifndef VANDREL_UTIL_ERRORS_H_
#define VANDREL_UTIL_ERRORS_H_

#include <stdexcept>
#include <string>

namespace vandrel {

// Base of every error the program raises itself.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed byte stream; the message is always "Invalid stream format." unless a caller of the
// stream layer gives another ("Stream read error", "Stream write error").
class StreamError : public Error {
 public:
  StreamError() : Error("Invalid stream format.") {}
  explicit StreamError(const std::string& what) : Error(what) {}
};

// An index outside 0 .. Count - 1: "List index exceeds bounds (%d)".
class ListError : public Error {
 public:
  explicit ListError(long long index);
};

// A failed file operation; carries the path and errno.
class FileError : public Error {
 public:
  FileError(const std::string& what, const std::string& path, int err);
  // The failed action as given ("Cannot open file"), without the path and the host's text.
  const std::string& action() const { return action_; }
  const std::string& path() const { return path_; }
  int err() const { return err_; }

 private:
  std::string action_;
  std::string path_;
  int err_;
};

}  // namespace vandrel

#endif  // VANDREL_UTIL_ERRORS_H_
