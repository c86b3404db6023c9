#include "net/cp932_text.h"

#include <bit>
#include <cerrno>
#include <iconv.h>
#include <stdexcept>

namespace {

class Iconv
{
public:
    Iconv(const char *to, const char *from, const char *missing)
        : m_cd(iconv_open(to, from))
    {
        if (m_cd == reinterpret_cast<iconv_t>(-1))
            throw std::runtime_error(missing);
    }
    ~Iconv() { iconv_close(m_cd); }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;

    // Converts as much as it can; returns false at the first invalid or incomplete sequence,
    // leaving in and its length at that sequence.
    bool Convert(const char *&in, size_t &inLeft, std::string &out)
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

// A descriptor is not safe to share between threads, and opening one costs several times a short
// conversion (the server decodes every text of a registration and of a page, on many threads):
// each thread keeps one for each direction. CP932 has no shift state, and a failed conversion
// resets the descriptor, so no call sees what the one before it left.
Iconv &Decoder()
{
    thread_local Iconv decoder("UTF-8", "CP932", "iconv has no CP932 converter");
    return decoder;
}

Iconv &Encoder()
{
    thread_local Iconv encoder("CP932",
                               std::endian::native == std::endian::little ? "UTF-32LE" : "UTF-32BE",
                               "iconv cannot convert between CP932 and UTF-32");
    return encoder;
}

} // namespace

std::optional<std::string> Cp932ToUtf8(std::string_view bytes)
{
    std::string out;
    const char *in = bytes.data();
    size_t left = bytes.size();
    if (!Decoder().Convert(in, left, out))
        return std::nullopt;
    return out;
}

std::string Cp932ToUtf8Lenient(std::string_view bytes)
{
    std::string out;
    const char *in = bytes.data();
    size_t left = bytes.size();
    while (!Decoder().Convert(in, left, out)) {
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
    }
    return out;
}

std::string Utf32ToCp932(std::u32string_view text)
{
    // UTF-32 makes "skip the one character that has no CP932 form" a fixed step of one unit.
    std::string out;
    out.reserve(text.size() * 2); // a CP932 character is one or two bytes
    const char *in = reinterpret_cast<const char *>(text.data());
    size_t left = text.size() * sizeof(char32_t);
    while (!Encoder().Convert(in, left, out)) {
        out += '?';
        in += sizeof(char32_t);
        left -= sizeof(char32_t);
    }
    return out;
}
