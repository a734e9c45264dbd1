// The members of a bundle as the staging of its packets takes them, whichever reader found them:
// the built-in ZIP reader, or the directory an external unpacker left.
#ifndef VANDREL_BUNDLE_MEMBER_SOURCE_H_
#define VANDREL_BUNDLE_MEMBER_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vandrel {

class MemberSource {
 public:
  struct Member {
    std::string name;  // as found: a name, not a path, and not yet checked
    uint64_t size = 0;
  };
  using Sink = std::function<void(const char* data, size_t size)>;

  virtual ~MemberSource() = default;
  virtual const std::vector<Member>& members() const = 0;
  // Gives member `index`'s content to `sink`, exactly its size, or raises.
  virtual void Extract(size_t index, const Sink& sink) = 0;
  std::string ExtractToString(size_t index) {
    std::string out;
    out.reserve(members()[index].size);
    Extract(index, [&out](const char* data, size_t size) { out.append(data, size); });
    return out;
  }
};

}  // namespace vandrel

#endif  // VANDREL_BUNDLE_MEMBER_SOURCE_H_
