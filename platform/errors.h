// Exceptions of the class library layer, with the system's exact texts.
#ifndef VANDREL_PLATFORM_ERRORS_H_
#define VANDREL_PLATFORM_ERRORS_H_

#include <stdexcept>
#include <string>

namespace vandrel {

// Base of every error the program raises itself.
class EError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A malformed byte stream; the message is always "Invalid stream format." unless a caller of the
// stream layer gives another ("Stream read error", "Stream write error").
class EStreamError : public EError {
 public:
  EStreamError() : EError("Invalid stream format.") {}
  explicit EStreamError(const std::string& what) : EError(what) {}
};

// An index outside 0 .. Count - 1: "List index exceeds bounds (%d)".
class EListError : public EError {
 public:
  explicit EListError(long long index);
};

// A failed file operation; carries the path and errno.
class EFileError : public EError {
 public:
  EFileError(const std::string& what, const std::string& path, int err);
  const std::string& path() const { return path_; }
  int err() const { return err_; }

 private:
  std::string path_;
  int err_;
};

}  // namespace vandrel

#endif  // VANDREL_PLATFORM_ERRORS_H_
