#pragma once

#include <stdexcept>
#include <string>

// Every failure the player may see is an exception derived from std::exception whose what() is
// the UTF-8 text of the error box; the application's top-level handler shows it as it is. The
// protocol library's HttpError (net/http_error.h) keeps the same contract without deriving from
// this class, since that library knows nothing of the game.
class AppError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};
