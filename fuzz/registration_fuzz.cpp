// Request queries as the ranking server decodes and checks them, for each of its three scripts.
#include "model/registration.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    const std::string_view query(reinterpret_cast<const char *>(data), size);
    PercentDecode(query);
    SplitQuery(query);
    ParseRowQuery(query);
    ParsePageQuery(query);
    ParseRegistrationQuery(query);
    return 0;
}
