#pragma once

#include <stdexcept>

// A failure of the HTTP client. Like every exception that can reach the error box, its what() is
// UTF-8: a failure status is reported with its status line as received, turned from code page 932
// into UTF-8 as it is thrown (each invalid byte becomes U+FFFD); every other message is ASCII.
class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
