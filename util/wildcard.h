// Wildcard patterns of file names, as the inbound's masks and the hosts' listings use them.
#ifndef VANDREL_UTIL_WILDCARD_H_
#define VANDREL_UTIL_WILDCARD_H_

#include <string_view>

namespace vandrel {

// Wildcard match of a file name: '*' and '?', ASCII letters without regard to case.
bool WildcardMatch(std::string_view pattern, std::string_view name);

}  // namespace vandrel

#endif  // VANDREL_UTIL_WILDCARD_H_
