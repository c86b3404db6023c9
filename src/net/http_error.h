#pragma once

#include <stdexcept>

// A failure of the HTTP client; what() is the message the error box shows. A failure status is
// reported with its status line as received, in code page 932; every other message is ASCII.
class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
