#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <sys/types.h>

inline constexpr const char *kProgramName = "hakodrop-ranking-server";

// How bad a line is, in syslog's numbers: journald files each line by the "<N>" in front of it.
enum class Severity { Error = 3, Warning = 4, Info = 6 };

// Writes whole lines to one descriptor and never waits for it: a log that nobody reads must not
// stop the serving. A line the reader has no room for is dropped and counted, and the count is
// written once there is room again. Safe from any thread.
class LogWriter
{
public:
    // journal: standard error is the journal's stream, so every line starts with "<N>".
    LogWriter(int fd, bool journal);
    ~LogWriter();
    LogWriter(const LogWriter &) = delete;
    LogWriter &operator=(const LogWriter &) = delete;

    // The lines of text (a last line end is optional), each with the severity when it goes to
    // the journal.
    void Write(Severity severity, std::string_view text);

private:
    std::string Lines(Severity severity, std::string_view text) const;
    std::size_t Put(std::string_view bytes);

    // Opens the descriptor written to for what m_target is now.
    void Attach();

    const int m_target; // the descriptor given, standard error
    // The file m_target named when it was attached: a redirection since (a test capturing
    // standard error) attaches again.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    int m_fd;
    bool m_ownFd = false; // a non-blocking descriptor of our own for the same pipe
    bool m_socket = false;
    bool m_journal; // until standard error is made something else (a log file)
    std::mutex m_mutex;
    std::string m_rest; // what a write cut short left of its line, which goes out first
    uint64_t m_dropped = 0;
};

// Points standard error at the file path (opened to append, created when missing): what is
// written there from now on, by this program or by a library, goes to that file. Called again
// after a log rotation moved the file away, it opens the new one. Throws std::runtime_error
// naming the file when it cannot be opened; standard error is then as it was.
void RedirectStandardError(const std::string &path);

// Whether fd is the stream that systemd's JOURNAL_STREAM ("DEVICE:INODE") names.
bool IsJournalStream(int fd, const char *journalStream);

// One message on standard error after the program's name, such as
// "hakodrop-ranking-server: cannot listen on ...".
void Log(Severity severity, std::string_view message);

// One line of the access log on standard error, as it is.
void LogAccess(std::string_view line);

// The access log line of one answer, with its line end: the time (UTC), the client, the method,
// the path, the status, the bytes sent and how long the answer took. Bytes of the method and the
// target that could break the line or a terminal are %-escaped.
std::string AccessLogLine(std::chrono::system_clock::time_point at, std::string_view client,
                          std::string_view method, std::string_view target, unsigned status,
                          std::size_t bytes, std::chrono::steady_clock::duration took);

// A stream whose lines go to the access log, for code that writes to a std::ostream. Its user
// writes one line at a time.
class AccessLogStream : public std::ostream
{
public:
    AccessLogStream();

private:
    class Buffer : public std::streambuf
    {
    protected:
        int_type overflow(int_type c) override;
        std::streamsize xsputn(const char *s, std::streamsize n) override;

    private:
        std::string m_line;
    };
    Buffer m_buffer;
};
