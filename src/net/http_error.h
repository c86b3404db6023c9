#pragma once

#include <memory>
#include <stdexcept>
#include <string>

// A failure of the HTTP client. Like every exception that can reach the error box, its what() is
// UTF-8: a failure status is reported with its status line as received, turned from code page 932
// into UTF-8 as it is thrown (each invalid byte becomes U+FFFD); every other message is ASCII.
class HttpError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;

    // The body bytes of a success status that had arrived when reading the body failed (a whole
    // "OK." before a reset, say); empty when the failure came before any body.
    const std::string &PartialBody() const { return m_partialBody ? *m_partialBody : kNone; }
    void SetPartialBody(std::string body)
    {
        m_partialBody = std::make_shared<const std::string>(std::move(body));
    }

private:
    inline static const std::string kNone;
    // Shared, so that copying the exception cannot throw.
    std::shared_ptr<const std::string> m_partialBody;
};
