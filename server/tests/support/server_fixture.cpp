#include "support/server_fixture.h"

#include "net/http_client.h"
#include "net/http_error.h"

#include "base/asio.h"
#include "storage/storage_factory.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool HoldsInitdb(const std::filesystem::path &bin)
{
    return !bin.empty() && access((bin / "initdb").c_str(), X_OK) == 0;
}

std::string FindPostgresBin()
{
    if (const char *chosen = std::getenv("HAKODROP_POSTGRES_BIN"))
        return chosen;
    std::string configured;
    if (FILE *pipe = popen("pg_config --bindir 2>/dev/null", "r")) {
        char line[4096];
        if (std::fgets(line, sizeof line, pipe))
            configured = line;
        pclose(pipe);
        while (!configured.empty() && std::isspace(static_cast<unsigned char>(configured.back())))
            configured.pop_back();
    }
    if (HoldsInitdb(configured))
        return configured;
    // Debian installs each major version beside the others; the newest is the one to test.
    std::filesystem::path newest;
    int newestVersion = -1;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = entry.path().filename().string();
        int version = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), version);
        if (error == std::errc() && end == name.data() + name.size() && version > newestVersion
            && HoldsInitdb(entry.path() / "bin")) {
            newest = entry.path() / "bin";
            newestVersion = version;
        }
    }
    // Found nowhere: the tests that need it fail at their first command.
    return newest.empty() ? configured : newest.string();
}

} // namespace

const std::string kPostgresBin = FindPostgresBin();

namespace {

using namespace std::chrono_literals;

class StopClusterAtExit : public testing::Environment
{
public:
    void TearDown() override { PostgresCluster::Instance().Stop(); }
};
const auto *const kStopAtExit = testing::AddGlobalTestEnvironment(new StopClusterAtExit);

std::string ReadFile(const std::filesystem::path &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

std::string ShellQuote(const std::string &s)
{
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

void RunShell(const std::string &command)
{
    const int status = std::system(command.c_str());
    if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("failed: " + command);
}

// initdb refuses to run as root: the cluster then belongs to the "postgres" user.
std::string AsClusterUser(const std::string &command)
{
    if (geteuid() != 0)
        return command;
    return "runuser -u postgres -- sh -c " + ShellQuote(command);
}

void HandToClusterUser(const std::filesystem::path &dir)
{
    if (geteuid() != 0)
        return;
    const passwd *pw = getpwnam("postgres");
    if (!pw)
        throw std::runtime_error("running as root, but there is no \"postgres\" user");
    if (chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        throw std::runtime_error("cannot hand the cluster folder to postgres");
}

void StartCluster(const std::filesystem::path &data, uint16_t port,
                  const std::filesystem::path &dir, const std::string &options)
{
    RunShell(AsClusterUser(std::string(kPostgresBin) + "/pg_ctl -D " + ShellQuote(data.string())
                           + " -w -s -l " + ShellQuote(data.string() + ".log") + " -o "
                           + ShellQuote("-p " + std::to_string(port)
                                        + " -c listen_addresses=127.0.0.1 -k " + dir.string() + " "
                                        + options)
                           + " start"));
}

void StopClustersWhenTestsEnd(const std::vector<std::filesystem::path> &data,
                              const std::filesystem::path &dir)
{
    std::string stops;
    for (const auto &d : data)
        stops += std::string(kPostgresBin) + "/pg_ctl -D " + ShellQuote(d.string())
            + " -m immediate -s stop; ";
    const std::string watchdog = "(while [ -d /proc/" + std::to_string(getpid())
        + " ]; do sleep 1; done; " + stops + "rm -rf " + ShellQuote(dir.string())
        + ") >/dev/null 2>&1 &";
    RunShell(AsClusterUser("setsid sh -c " + ShellQuote(watchdog)));
}

uint16_t FreePort()
{
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(
        ioc, {boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(0)});
    return a.local_endpoint().port();
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "hakodrop-server-XXXXXX");
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

PostgresCluster &PostgresCluster::Instance()
{
    static PostgresCluster cluster;
    return cluster;
}

PostgresCluster::PostgresCluster() = default;

std::string PostgresCluster::CreateDatabase()
{
    if (!m_running) {
        const std::string bin = kPostgresBin;
        if (!std::filesystem::exists(bin + "/initdb") || !std::filesystem::exists(bin + "/pg_ctl"))
            throw std::runtime_error("PostgreSQL is not installed (" + bin
                                     + "/initdb is missing): run scripts/install-deps.sh");
        std::string pattern = (std::filesystem::temp_directory_path() / "hakodrop-pg-XXXXXX");
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        m_dir = pattern;
        HandToClusterUser(m_dir);
        m_port = FreePort();
        const std::filesystem::path data = m_dir / "data";
        RunShell(AsClusterUser(bin + "/initdb -D " + ShellQuote(data.string())
                               + " -U postgres -A trust --no-sync -E UTF8 --locale=C >"
                               + ShellQuote((m_dir / "initdb.log").string()) + " 2>&1"));
        // Speed over safety for a cluster that lives for one test run: the server's own
        // durability is what the tests look at, not PostgreSQL's.
        StartCluster(data, m_port, m_dir, "-c fsync=off -c full_page_writes=off");
        m_running = true;
        // Should this program die without its exit handlers, the watchdog stops the cluster.
        StopClustersWhenTestsEnd({data}, m_dir);
    }
    const std::string name = "t" + std::to_string(++m_databases);
    auto admin = std::string("postgresql://postgres@127.0.0.1:") + std::to_string(m_port);
    RunShell(std::string(kPostgresBin) + "/psql -q -d " + ShellQuote(admin + "/postgres") + " -c "
             + ShellQuote("CREATE DATABASE " + name) + " >/dev/null");
    return admin + "/" + name;
}

void PostgresCluster::Stop()
{
    if (!m_running)
        return;
    m_running = false;
    // Best effort, whatever pg_ctl answers: the cluster's folder goes next. The result is kept
    // because glibc asks for it to be (warn_unused_result, with _FORTIFY_SOURCE).
    [[maybe_unused]] const int stopped =
        std::system(AsClusterUser(std::string(kPostgresBin) + "/pg_ctl -D "
                                  + ShellQuote((m_dir / "data").string()) + " -m immediate -s stop")
                        .c_str());
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
}

TestDatabase::TestDatabase(Backend backend)
{
    m_address = backend == Backend::SQLite ? (m_dir.Path() / "ranking.sqlite3").string()
                                           : PostgresCluster::Instance().CreateDatabase();
}

RankingServer::Options TestServerOptions()
{
    RankingServer::Options options;
    options.port = 0;
    options.threads = 2;
    options.router.registrationsPerMinute = 0;
    options.service.pollInterval = std::chrono::milliseconds(50);
    return options;
}

std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           RankingServer::Options options)
{
    auto server = std::make_unique<RankingServer>([&] { return OpenStorage(database); }, options);
    server->Start();
    return server;
}

std::unique_ptr<RankingServer> StartServer(const std::string &database,
                                           unsigned registrationsPerMinute)
{
    RankingServer::Options options = TestServerOptions();
    options.router.registrationsPerMinute = registrationsPerMinute;
    return StartServer(database, options);
}

std::string HttpGet(uint16_t port, const std::string &target)
{
    HttpClient client(port);
    client.SetHost("127.0.0.1");
    client.SetIoTimeout(std::chrono::seconds(20));
    client.Connect(std::chrono::seconds(5));
    return client.Get(target);
}

std::string StatusOf(uint16_t port, const std::string &target)
{
    try {
        HttpGet(port, target);
        return "200";
    } catch (const HttpError &e) {
        return e.what();
    }
}

std::string Psql(const std::string &address, const std::string &sql)
{
    const std::string command = kPostgresBin + "/psql -X -q -A -t -d " + ShellQuote(address)
        + " -c " + ShellQuote(sql) + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run psql");
    std::string out;
    char buffer[4096];
    while (const std::size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    if (pclose(pipe) != 0)
        throw std::runtime_error("psql failed: " + out);
    return out;
}

Process::Process(const TempDir &dir, std::vector<std::string> arguments, Permissions permissions)
    : Process(dir, std::move(arguments), Setup {permissions, {}, -1, -1})
{
}

Process::Process(const TempDir &dir, std::vector<std::string> arguments, const Setup &setup)
    : m_out(dir.Path() / ("out" + std::to_string(++s_count)))
    , m_err(dir.Path() / ("err" + std::to_string(s_count)))
{
    arguments.insert(arguments.begin(), RANKING_SERVER_EXECUTABLE);
    std::vector<char *> argv;
    for (auto &a : arguments)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Everything the child needs is made before the fork; only LISTEN_PID, which must name the
    // child itself, is written in it, into room kept for it.
    std::vector<std::string> environment = setup.environment;
    if (setup.listenSocket >= 0) {
        environment.push_back("LISTEN_FDS=1");
        environment.push_back("LISTEN_PID=" + std::string(20, '\0'));
    }
    // A variable set here replaces the test's own (say a NOTIFY_SOCKET of whoever runs the tests).
    const auto setHere = [&environment](std::string_view variable) {
        const std::string_view name = variable.substr(0, variable.find('='));
        return std::any_of(environment.begin(), environment.end(), [name](const std::string &e) {
            return e.size() > name.size() && e.compare(0, name.size(), name) == 0
                && e[name.size()] == '=';
        });
    };
    std::vector<char *> envp;
    for (char **e = environ; *e; ++e)
        if (!setHere(*e))
            envp.push_back(*e);
    for (auto &e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char *listenPid = setup.listenSocket >= 0 ? environment.back().data() + 11 : nullptr;
    m_pid = fork();
    if (m_pid == 0) {
        const int out = open(m_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        if (setup.standardError >= 0) {
            dup2(setup.standardError, 2);
        } else {
            const int err = open(m_err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(err, 2);
        }
        // Out of the bounding set, the override is gone for the executed program too (and
        // an ordinary user, who never had it, cannot drop it: nothing to do then).
        if (setup.permissions == Permissions::BindingEvenRoot)
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
        if (listenPid) {
            if (setup.listenSocket == 3)
                fcntl(3, F_SETFD, 0);
            else
                dup2(setup.listenSocket, 3);
            char digits[20];
            int n = 0;
            for (pid_t pid = getpid(); pid > 0; pid /= 10)
                digits[n++] = static_cast<char>('0' + pid % 10);
            while (n > 0)
                *listenPid++ = digits[--n];
        }
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
}

Process::~Process()
{
    if (m_pid > 0 && !m_done) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
}

int Process::Wait()
{
    // A bound on a failure, never a wait: a process that does not end by itself (a stop that
    // hangs, a start that never fails) fails the test instead of holding it until ctest's own
    // limit.
    const auto until = std::chrono::steady_clock::now() + kWaitLimit;
    while (!Ended() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    if (!m_done) {
        ADD_FAILURE() << "the process was still running after "
                      << std::chrono::duration_cast<std::chrono::seconds>(kWaitLimit).count()
                      << " s; killed";
        kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_done = true;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -WTERMSIG(m_status);
}

bool Process::Ended()
{
    if (!m_done && waitpid(m_pid, &m_status, WNOHANG) == m_pid)
        m_done = true;
    return m_done;
}

void Process::Kill(int signal)
{
    kill(m_pid, signal);
}

void Process::LimitFileSize(rlim_t bytes)
{
    // Only the soft limit: raising a hard limit again takes a privilege.
    rlimit limit {};
    ASSERT_EQ(prlimit(m_pid, RLIMIT_FSIZE, nullptr, &limit), 0) << std::strerror(errno);
    limit.rlim_cur = std::min(bytes, limit.rlim_max);
    ASSERT_EQ(prlimit(m_pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);
}

std::string Process::Out() const
{
    return ReadFile(m_out);
}

std::string Process::Err() const
{
    return ReadFile(m_err);
}

uint16_t Process::ServingPort()
{
    for (int i = 0; i < 1500; ++i) { // 15 s: a loaded machine starts slowly
        const std::string out = Out();
        const auto at = out.find("serving http://127.0.0.1:");
        if (at != std::string::npos && out.find('/', at + 25) != std::string::npos)
            return static_cast<uint16_t>(std::stoi(out.substr(at + 25)));
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the server did not start: " << Err();
    return 0;
}

Nginx::Nginx(const std::filesystem::path &dir, const std::vector<uint16_t> &upstreams)
    : m_port(FreePort())
{
    const std::string prefix = dir.string();
    std::string servers;
    for (uint16_t upstream : upstreams)
        servers += "server 127.0.0.1:" + std::to_string(upstream) + "; ";
    std::ofstream(dir / "nginx.conf")
        << "daemon off;\nworker_processes 1;\npid " << prefix << "/nginx.pid;\n"
        << "error_log " << prefix << "/error.log;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << prefix << "/body;\n  proxy_temp_path " << prefix
        << "/proxy;\n  fastcgi_temp_path " << prefix << "/fastcgi;\n  uwsgi_temp_path " << prefix
        << "/uwsgi;\n  scgi_temp_path " << prefix << "/scgi;\n"
        << "  upstream hakodrop_ranking { " << servers << "keepalive 8; }\n"
        << "  server {\n    listen 127.0.0.1:" << m_port << ";\n"
        << "    proxy_http_version 1.1;\n    proxy_set_header Connection \"\";\n"
        << "    proxy_set_header Host $host;\n"
        << "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
        << "    location / { proxy_pass http://hakodrop_ranking; }\n  }\n}\n";
    m_pid = fork();
    if (m_pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        const std::string conf = prefix + "/nginx.conf", log = prefix + "/error.log";
        execl(kBinary, kBinary, "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
}

Nginx::~Nginx()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
}

bool Nginx::WaitReady() const
{
    for (int i = 0; i < 100; ++i) {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::socket socket(ioc);
        boost::system::error_code ec;
        socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_port}, ec);
        if (!ec)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}
