/*
 * Builds throwaway TLS material and runs peer programs for the transport tests. TestPki makes two
 * self-signed P-256 CAs in memory and writes only the first CA's certificate to a fresh directory
 * under /tmp. Each call to leaf() signs a new server key with one of the two CAs and writes the
 * pair into that directory, which is removed with the object. PeerProcess forks and execs a
 * program with pipes on its standard input and output; the caller reads lines, writes text, or
 * takes the pipe ends over, and the destructor kills and reaps a child still running. find_on_path
 * and free_port locate programs and pick loopback ports.
 */
#include "tls_peers.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace velmor_tunnel::testing {
namespace {

namespace fs = std::filesystem;

// Deleters that let unique_ptr free OpenSSL keys and certificates on every path, including when
// check() throws.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Turns an OpenSSL failure into an exception, so a test fails during setup instead of going on
// with half-made certificates.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  // Issuer and subject go into the context so extensions that refer to either one can be resolved.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  // Position -1 appends the extension. X509_add_ext stores a copy, so the local one is freed right
  // after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for key, signed by issuer (itself when null), valid from..until days from now.
Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, long from_days,
               long until_days, bool ca, const std::string& alt_names) {
  // A process-wide counter, so every certificate made in the run gets a different serial number.
  static long serial = 1;
  Cert c(X509_new());
  // The version field counts from zero, so 2 means an X.509 v3 certificate, which the extensions
  // below need.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial++);
  // Offsets are days turned into seconds from now. For example, -1 and 2 give a certificate valid
  // from yesterday until two days ahead, and -3 and -1 give one that ran out yesterday.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), from_days * 86400);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), until_days * 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                             -1, 0);
  // With no issuer the certificate names itself as issuer and, in X509_sign below, is signed with
  // its own key. That is how the two CAs become self-signed.
  X509* signer = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Leaves are marked as not a CA, allowed only for server authentication, and carry the
    // caller's subjectAltName text. Host checks depend on that text, since the CN is the same for
    // every leaf.
    add_ext(c.get(), signer, NID_basic_constraints, "CA:FALSE");
    add_ext(c.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(c.get(), signer, NID_subject_alt_name, alt_names);
  }
  check(X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return c;
}

void write_pem(const fs::path& p, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(p.c_str(), "w");
  check(f != nullptr, "open");
  // A non-null cert writes the certificate; otherwise the key is written as unencrypted PEM, with
  // no cipher and no passphrase.
  bool ok = cert ? PEM_write_X509(f, cert) == 1
                 : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before the result is checked, so a failed write does not leave the handle
  // open when check throws.
  std::fclose(f);
  check(ok, "write");
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Keeps the OpenSSL objects behind a pointer, so the header does not need OpenSSL's types.
struct TestPki::Keys {
  Key ca_key, other_key;
  Cert ca, other;
};

TestPki::TestPki() : keys_(std::make_unique<Keys>()) {
  // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable array and
  // not a string literal.
  char tmpl[] = "/tmp/velmor-tls-pki-XXXXXX";
  check(mkdtemp(tmpl) != nullptr, "mkdtemp");
  dir_ = tmpl;
  auto& k = *keys_;
  k.ca_key.reset(EVP_EC_gen("P-256"));
  k.other_key.reset(EVP_EC_gen("P-256"));
  check(k.ca_key && k.other_key, "key");
  k.ca = make_cert(k.ca_key.get(), "velmor tls test CA", nullptr, nullptr, -1, 2, true, "");
  // The second CA is never written to disk, so nothing that loads ca.pem trusts it. It only signs
  // leaves that ask for an untrusted issuer.
  k.other = make_cert(k.other_key.get(), "velmor untrusted CA", nullptr, nullptr, -1, 2, true, "");
  write_pem(dir_ / "ca.pem", k.ca.get(), nullptr);
  // The PEM text is read back from the file, so ca_pem() and ca_file() give the same bytes.
  ca_pem_ = read_file(dir_ / "ca.pem");
}

TestPki::~TestPki() {
  std::error_code ec;
  // The error_code overload reports failure instead of throwing, which a destructor must not do.
  fs::remove_all(dir_, ec);
}

LeafFiles TestPki::leaf(const std::string& name, const LeafSpec& spec) {
  // Every leaf gets its own new key. Calling again with the same name overwrites both files with a
  // new, matching pair.
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  auto& k = *keys_;
  X509* issuer = spec.untrusted_issuer ? k.other.get() : k.ca.get();
  EVP_PKEY* issuer_key = spec.untrusted_issuer ? k.other_key.get() : k.ca_key.get();
  Cert cert = make_cert(key.get(), "velmor test server", issuer, issuer_key, spec.expired ? -3 : -1,
                        spec.expired ? -1 : 2, false, spec.alt_names);
  LeafFiles out{(dir_ / (name + ".pem")).string(), (dir_ / (name + ".key")).string()};
  write_pem(out.cert, cert.get(), nullptr);
  write_pem(out.key, nullptr, key.get());
  return out;
}

PeerProcess::PeerProcess(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // O_CLOEXEC keeps these pipe ends from leaking into the executed program. dup2 below clears that
  // flag on descriptors 0 and 1, so only those two survive exec.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child is killed if the test process dies, so a crashed test leaves no peer running.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], 0);
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must already be a path; find_on_path provides one.
    execv(args[0], args.data());
    // _exit skips the parent's atexit handlers and stream flushes, which the forked copy must not
    // run.
    _exit(127);
  }
  // The parent closes the child's pipe ends, so reads on out_ see end of file once the child
  // closes its standard output or exits.
  close(in[0]);
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

PeerProcess::~PeerProcess() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  // wait() sets pid_ to -1 once the child has been reaped, so only a child still running is killed
  // here. Reaping it keeps it from staying a zombie.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::optional<std::string> PeerProcess::read_line(std::chrono::milliseconds limit) {
  // The deadline covers the whole line, not each byte, so a peer that trickles bytes still times
  // out at limit.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    // A timeout, a poll error or an exhausted budget returns nullopt, and any partial line is
    // lost.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char c;
    // Reading one byte at a time never takes anything past the newline from the pipe, so later
    // reads or a released descriptor see the rest. A read of 0 at end of file also returns
    // nullopt.
    if (read(out_, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

void PeerProcess::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    // Short writes are resumed; an error or a zero-byte write throws.
    if (n <= 0) throw std::runtime_error("write to peer failed");
    done += static_cast<std::size_t>(n);
  }
}

// Swapping in -1 hands ownership to the caller and keeps the destructor from closing the
// descriptor again.
int PeerProcess::release_stdin() { return std::exchange(in_, -1); }
int PeerProcess::release_stdout() { return std::exchange(out_, -1); }

int PeerProcess::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG makes this a check every 10 ms until the deadline. On timeout pid_ is kept, so the
    // destructor still kills the child.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // A normal exit gives its exit code. Death by a signal gives -1, the same value as a
      // timeout.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  // With PATH unset it searches /usr/bin and /bin. The first executable match wins.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    auto p = fs::path(d) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

unsigned short free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 lets the kernel choose a free port, and getsockname reads back the choice. After close
  // another process can take the port before the peer binds it.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

}  // namespace velmor_tunnel::testing
