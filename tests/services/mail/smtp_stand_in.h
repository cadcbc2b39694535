// A local SMTP server for the mail tests: aiosmtpd (tests/fixtures/mail/smtp_server.py) in a
// child process on 127.0.0.1, with a test CA whose server certificate names 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "services/mail/email_service.h"
#include "support/test_env.h"
#include "support/source_paths.h"

namespace qv::services::smtp_testing {

namespace fs = std::filesystem;
using qv::testing::run_command;

// The one account the stand-in accepts.
inline const std::string USER = "mailer@example.com";
inline const std::string PASSWORD = "s3cret-pw";

// A received message as Python's email package reads it: its header names, From with its
// addresses, Subject, To, its type, and each part's type, file name and decoded text.
inline nlohmann::json parse_with_python(const fs::path& eml) {
  const std::string code =
      "import email, email.policy, json, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.default)\n"
      "parts = [{'type': p.get_content_type(), 'filename': p.get_filename(),\n"
      "          'payload': p.get_payload(decode=True).decode('utf-8', 'replace')}\n"
      "         for p in m.iter_parts()]\n"
      "print(json.dumps({'keys': list(m.keys()), 'from': str(m['From']),\n"
      "  'from_addresses': [a.addr_spec for a in m['From'].addresses],\n"
      "  'subject': str(m['Subject']), 'to': str(m['To']), 'type': m.get_content_type(),\n"
      "  'parts': parts}))\n";
  const fs::path script = eml.parent_path() / "parse.py";
  qv::testing::write_file(script, code);
  const auto result =
      run_command("/usr/bin/python3 '" + script.string() + "' '" + eml.string() + "'");
  return nlohmann::json::parse(result.output);
}

// A test CA with a server certificate for 127.0.0.1, and a second CA that signed nothing.
struct TestPki {
  qv::testing::TempDir dir;
  fs::path ca, other_ca, cert, key;
  TestPki() {
    const fs::path d = dir.path();
    ca = d / "ca.pem";
    other_ca = d / "other_ca.pem";
    cert = d / "server.pem";
    key = d / "server.key";
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string script =
        "cd '" + d.string() + "' && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && " +
        "openssl req -x509 " + ec +
        " -keyout ca.key -out ca.pem -days 30 -subj '/CN=Mail Test CA' && " + "openssl req -x509 " +
        ec + " -keyout other.key -out other_ca.pem -days 30 -subj '/CN=Other CA' && " +
        "openssl req " + ec + " -keyout server.key -out server.csr -subj '/CN=127.0.0.1' && " +
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 " +
        "-extfile san.ext -out server.pem 2>&1";
    const auto result = run_command(script + " >/dev/null 2>&1; echo $?");
    if (result.output.rfind("0", 0) != 0) throw std::runtime_error("test PKI: " + result.output);
  }
};

inline const TestPki& pki() {
  static const TestPki instance;
  return instance;
}

// The stand-in server in a child process; it stops when its standard input closes.
class SmtpStandIn {
 public:
  explicit SmtpStandIn(const std::string& mode) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec, so a process the test starts meanwhile (a renderer) keeps no end open and
    // closing standard input still stops the server.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    const std::string script = qv::testing::fixture_dir() + "/mail/smtp_server.py";
    const std::string cert = pki().cert.string(), key = pki().key.string();
    const std::string spool = spool_.path().string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      close(in_pipe[1]);
      close(out_pipe[0]);
      execl("/usr/bin/python3", "python3", script.c_str(), mode.c_str(), cert.c_str(), key.c_str(),
            spool.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    stdin_ = in_pipe[1];
    std::string line;
    char c;
    while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    close(out_pipe[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~SmtpStandIn() {
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }
  fs::path spool() const { return spool_.path(); }
  int received() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(spool()))
      n += entry.path().extension() == ".eml";
    return n;
  }

 private:
  qv::testing::TempDir spool_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The stored SMTP settings of the stand-in's one account on `port`.
inline nlohmann::json account_settings(int port) {
  return {{"host", "127.0.0.1"},  {"port", port},    {"user", USER},
          {"password", PASSWORD}, {"use_tls", true}, {"from_email", USER}};
}

// A sender over the stand-in's one account, trusting the test CA.
inline std::shared_ptr<EmailService> sender_for(const SmtpStandIn& server) {
  return std::make_shared<EmailService>(SMTPConfig{.host = "127.0.0.1",
                                                   .port = server.port(),
                                                   .user = USER,
                                                   .password = PASSWORD,
                                                   .use_tls = true},
                                        pki().ca.string());
}

}  // namespace qv::services::smtp_testing
