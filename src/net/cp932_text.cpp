#include "net/cp932_text.h"

#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

class Iconv
{
public:
    Iconv()
        : m_cd(iconv_open("UTF-8", "CP932"))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error("iconv has no CP932 converter");
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    // Converts as much as it can; returns false at the first invalid or incomplete sequence,
    // leaving in and its length at that sequence.
    bool convert(const char *&in, size_t &inLeft, std::string &out)
    {
        char buffer[1024];
        while (inLeft > 0) {
            char *outPtr = buffer;
            size_t outLeft = sizeof buffer;
            const size_t result = iconv(m_cd, const_cast<char **>(&in), &inLeft, &outPtr, &outLeft);
            out.append(buffer, outPtr);
            if (result == static_cast<size_t>(-1) && errno != E2BIG) {
                iconv(m_cd, nullptr, nullptr, nullptr, nullptr);
                return false;
            }
        }
        return true;
    }

private:
    iconv_t m_cd;
};

// iconv descriptors carry state and are not thread-safe: one per thread.
Iconv &ThreadConverter()
{
    thread_local Iconv converter;
    return converter;
}

} // namespace

std::optional<std::string> Cp932ToUtf8(std::string_view bytes)
{
    std::string out;
    const char *in = bytes.data();
    size_t left = bytes.size();
    if (!ThreadConverter().convert(in, left, out))
        return std::nullopt;
    return out;
}

std::string Cp932ToUtf8Lenient(std::string_view bytes)
{
    std::string out;
    const char *in = bytes.data();
    size_t left = bytes.size();
    while (!ThreadConverter().convert(in, left, out)) {
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
    }
    return out;
}
