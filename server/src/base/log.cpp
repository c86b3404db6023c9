#include "base/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

LogWriter::LogWriter(int fd, bool journal)
    : m_target(fd)
    , m_fd(fd)
    , m_journal(journal)
{
    Attach();
}

void LogWriter::Attach()
{
    struct stat st
    {
    };
    if (fstat(m_target, &st) != 0)
        return;
    m_device = st.st_dev;
    m_inode = st.st_ino;
    // The journal's stream: each send says for itself that it must not wait.
    m_socket = S_ISSOCK(st.st_mode);
    int fresh = -1;
    if (S_ISFIFO(st.st_mode)) {
        // O_NONBLOCK on the target itself would change the open file that the process which
        // gave it to us shares; opened again through /proc, the same pipe gets an open file of
        // our own. A file or a terminal is written as it is: neither fills up for good.
        const std::string path = "/proc/self/fd/" + std::to_string(m_target);
        fresh = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // A descriptor of our own keeps its number: attaching again (a test redirects standard
    // error) neither frees one nor takes one for good, which matters when none is left.
    if (m_ownFd) {
        dup3(fresh >= 0 ? fresh : m_target, m_fd, O_CLOEXEC);
        if (fresh >= 0)
            close(fresh);
    } else if (fresh >= 0) {
        m_fd = fresh;
        m_ownFd = true;
    } else {
        m_fd = m_target;
    }
}

LogWriter::~LogWriter()
{
    if (m_ownFd)
        close(m_fd);
}

std::string LogWriter::Lines(Severity severity, std::string_view text) const
{
    if (!text.empty() && text.back() == '\n')
        text.remove_suffix(1);
    const std::string prefix =
        m_journal ? "<" + std::to_string(static_cast<int>(severity)) + ">" : std::string();
    std::string lines;
    lines.reserve(text.size() + prefix.size() + 1);
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        lines += prefix;
        lines.append(text.substr(start, end - start));
        lines += '\n';
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

// How many bytes went out: all of them, or fewer when the reader is behind (or gone).
std::size_t LogWriter::Put(std::string_view bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = m_socket
            ? send(m_fd, bytes.data() + done, bytes.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL)
            : write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    return done;
}

void LogWriter::Write(Severity severity, std::string_view text)
{
    const std::string lines = Lines(severity, text);
    const auto count = [](std::string_view s) {
        return static_cast<uint64_t>(std::count(s.begin(), s.end(), '\n'));
    };
    std::lock_guard lock(m_mutex);
    struct stat st
    {
    };
    if (fstat(m_target, &st) == 0 && (st.st_dev != m_device || st.st_ino != m_inode)) {
        Attach();
        // The journal is a socket: a log file put in its place reads without severities.
        m_journal = m_journal && m_socket;
    }
    // The rest of a line cut short goes first, so that no two lines mix.
    if (!m_rest.empty()) {
        m_rest.erase(0, Put(m_rest));
        if (!m_rest.empty()) {
            m_dropped += count(lines);
            return;
        }
    }
    if (m_dropped) {
        const std::string report =
            Lines(Severity::Warning,
                  std::string(kProgramName) + ": " + std::to_string(m_dropped)
                      + " log line(s) dropped: standard error was not read fast enough");
        const std::size_t put = Put(report);
        if (put == 0) {
            m_dropped += count(lines);
            return;
        }
        m_dropped = 0;
        if (put < report.size()) {
            m_rest = report.substr(put);
            m_dropped = count(lines);
            return;
        }
    }
    const std::size_t put = Put(lines);
    if (put == 0)
        m_dropped += count(lines);
    else if (put < lines.size())
        m_rest = lines.substr(put);
}

void RedirectStandardError(const std::string &path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        throw std::runtime_error("cannot open the log file " + path + ": " + std::strerror(errno));
    // One step, so that no line goes between the old file and the new one; the log writer sees
    // the new file at its next line.
    const bool moved = dup2(fd, STDERR_FILENO) == STDERR_FILENO;
    const int error = errno;
    close(fd);
    if (!moved)
        throw std::runtime_error("cannot write to the log file " + path + ": "
                                 + std::strerror(error));
}

bool IsJournalStream(int fd, const char *journalStream)
{
    if (!journalStream)
        return false;
    const std::string_view text(journalStream);
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    unsigned long long device = 0, inode = 0;
    const auto deviceRead = std::from_chars(text.data(), text.data() + colon, device);
    const auto inodeRead =
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), inode);
    if (deviceRead.ec != std::errc() || deviceRead.ptr != text.data() + colon
        || inodeRead.ec != std::errc() || inodeRead.ptr != text.data() + text.size())
        return false;
    struct stat st
    {
    };
    return fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}

namespace {

// Standard error as the whole process writes to it, set up before main runs. Nothing logs from
// the constructor of another file's global, so the order in which globals start is no concern.
LogWriter g_standardError(STDERR_FILENO,
                          IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM")));

void AppendEscaped(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7F || c == '"') {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
}

} // namespace

void Log(Severity severity, std::string_view message)
{
    std::string line = kProgramName;
    line += ": ";
    line += message;
    g_standardError.Write(severity, line);
}

void LogAccess(std::string_view line)
{
    g_standardError.Write(Severity::Info, line);
}

std::string AccessLogLine(std::chrono::system_clock::time_point at, std::string_view client,
                          std::string_view method, std::string_view target, unsigned status,
                          std::size_t bytes, std::chrono::steady_clock::duration took)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    char when[48];
    const std::size_t length = std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(when + length, sizeof when - length, ".%03dZ ", static_cast<int>(millis));
    std::string line = when;
    line += client;
    line += ' ';
    AppendEscaped(line, method);
    line += ' ';
    AppendEscaped(line, target);
    line += ' ' + std::to_string(status) + ' ' + std::to_string(bytes);
    char duration[48];
    std::snprintf(duration, sizeof duration, " %.3fms\n",
                  std::chrono::duration<double, std::milli>(took).count());
    return line + duration;
}

AccessLogStream::AccessLogStream()
    : std::ostream(&m_buffer)
{
}

AccessLogStream::Buffer::int_type AccessLogStream::Buffer::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
}

std::streamsize AccessLogStream::Buffer::xsputn(const char *s, std::streamsize n)
{
    std::string_view text(s, static_cast<std::size_t>(n));
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        m_line.append(text.substr(0, end));
        LogAccess(m_line);
        m_line.clear();
        text.remove_prefix(end + 1);
    }
    m_line.append(text);
    return n;
}
