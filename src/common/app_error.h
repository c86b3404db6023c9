#pragma once

#include <stdexcept>
#include <string>

// Every failure the player may see is an exception whose what() is the UTF-8 text of the
// error box; the application's top-level handler shows it.
class AppError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
