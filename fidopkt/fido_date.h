// Fido date parsing: the date string of a packed message ('01 Jan 86  02:34:56') to a date-time.
#ifndef VANDREL_FIDOPKT_FIDO_DATE_H_
#define VANDREL_FIDOPKT_FIDO_DATE_H_

#include <string_view>

#include "util/date_time.h"

namespace vandrel {

// Day, month name, two-digit year, hour, minute and second, separated by spaces or colons.
// Returns 0 when the text does not give a valid date and time. Never throws.
DateTime ParseFidoDate(std::string_view text);

}  // namespace vandrel

#endif  // VANDREL_FIDOPKT_FIDO_DATE_H_
