/*
 * Makes signed MSI packages and executables by writing input files into one working folder and
 * running openssl, wixl and osslsigncode on them, or by calling the OpenSSL library directly.
 * Start must first make the root key, the time-stamping certificate and a local HTTP server, as
 * all signing later draws on them. A build goes from a Package through a tree of Folder nodes to
 * WiX source and then to wixl; a signature takes its certificate from SignerFor and its time stamp
 * from the authority. The server's handlers run on other threads but share the folder, the counter
 * and the mutex, which is not recursive, so code that holds it must not call a method that locks
 * it.
 */
#include "msifixture/msifixture.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <system_error>

#include "context/context.h"
#include "msipackage/msipackage.h"
#include "platform/process.h"
#include "platform/testing/wholefile.h"
#include "seam/crypto/encoding.h"

namespace msifixture {

namespace {

// Start writes this text as openssl.cnf, and each openssl command picks its section by name. The
// "./" paths in tsa_config hold only because the tools run with the authority's folder as their
// working folder. The dn section is empty because subjects come from -subj.
constexpr const char* kExtensions = R"([req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[codesigning]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[timestamping]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
default_tsa = tsa_config
[tsa_config]
serial = ./tsa.serial
crypto_device = builtin
signer_cert = ./tsa.pem
certs = ./ca.pem
signer_key = ./tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha1,sha256,sha384,sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
)";

// A failure to create the parent folder is not reported by itself: the stream then cannot open,
// and the check at the end finds it.
errors::Result<void> WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so a write that fails only then, as on a full
  // disk, still sets the stream's error state.
  out.close();
  if (!out) return errors::New("msifixture: write " + path.string());
  return errors::Ok();
}

// A file that cannot be read gives the same empty string as an empty file, so a caller that must
// tell them apart has to check first, as SignExecutable does.
std::string ReadFile(const std::filesystem::path& path) {
  return platform::testing::ReadWholeFile(path).value_or("");
}

// Runs a tool in dir; its output becomes the error when it fails.
errors::Result<void> Tool(const std::filesystem::path& dir, const std::string& program,
                          const std::vector<std::string>& args) {
  // TRY returns early when the process could not be run at all; a tool that ran and failed is told
  // by its exit code below.
  auto run = TRY(platform::RunProcess(context::Context::Background(), program, args, {.workingDir = dir}));
  if (run.exitCode != 0) {
    // Only the first argument, the subcommand, is named: a failing request reads "msifixture:
    // openssl req exited 1: " and then the tool's output.
    return errors::Errorf("msifixture: %s %s exited %d: %s", program, args.empty() ? "" : args[0], run.exitCode,
                          run.output);
  }
  return errors::Ok();
}

// Escapes in one pass over the input, so the "&" of an inserted entity is not escaped again: A&B
// becomes A&amp;B. Quotes are covered because the values stand inside quoted attributes.
std::string XmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A folder of the product with its files and subfolders.
struct Folder {
  struct Entry {
    std::string name;
    // Relative to the build's own folder, such as files/1, as wixl runs there.
    std::filesystem::path source;
    std::optional<ServiceSpec> service;
  };
  std::vector<Entry> files;
  // Keyed by name, so two files below the same subfolder share one node, and the folders are
  // written in sorted order.
  std::map<std::string, Folder> folders;
};

// Writes this folder's files, then goes down into its subfolders. The counter ids is shared by
// files and folders at all depths, which keeps the identifiers unique: one file beside a subfolder
// with one file gives C1 and F1, D2, then C3 and F3. The component names are collected because the
// feature has to list them afterwards.
void WriteFolder(const Folder& folder, std::string& wxs, int& ids, std::vector<std::string>& components) {
  for (const auto& [name, source, service] : folder.files) {
    int id = ++ids;
    components.push_back("C" + std::to_string(id));
    wxs += "<Component Id=\"C" + std::to_string(id) + "\" Guid=\"*\" Win64=\"yes\"><File Id=\"F" +
           std::to_string(id) + "\" Name=\"" + XmlAttribute(name) + "\" Source=\"" + XmlAttribute(source.string()) +
           "\" KeyPath=\"yes\"/>";
    // The service elements go inside the file's own component, because Windows Installer takes the
    // component's key path file as the service's program.
    if (service) {
      wxs += "<ServiceInstall Id=\"S" + std::to_string(id) + "\" Name=\"" + XmlAttribute(service->Name) +
             "\" Type=\"ownProcess\" Start=\"auto\" ErrorControl=\"normal\"";
      if (!service->Account.empty()) wxs += " Account=\"" + XmlAttribute(service->Account) + "\"";
      if (!service->Arguments.empty()) wxs += " Arguments=\"" + XmlAttribute(service->Arguments) + "\"";
      wxs += "/><ServiceControl Id=\"SC" + std::to_string(id) + "\" Name=\"" + XmlAttribute(service->Name) +
             "\" Start=\"install\" Stop=\"both\" Remove=\"uninstall\"/>";
    }
    wxs += "</Component>\n";
  }
  for (const auto& [name, sub] : folder.folders) {
    wxs += "<Directory Id=\"D" + std::to_string(++ids) + "\" Name=\"" + XmlAttribute(name) + "\">\n";
    WriteFolder(sub, wxs, ids, components);
    wxs += "</Directory>\n";
  }
}

// The content of a DER element that starts at der[at]: its tag, and its
// contents' offset and length; nullopt when it runs past the end.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0, length = 0;
};
// Handles both DER length forms. The bytes 04 03 61 62 63 give tag 0x04, start 2, length 3. The
// bytes 30 82 01 0A give two length bytes, so length 0x010A = 266 and start 4. A caller reaches
// the first child at start and the next sibling at start + length.
std::optional<Element> ReadElement(const std::string& der, std::size_t at) {
  if (at + 2 > der.size()) return std::nullopt;
  Element e{static_cast<unsigned char>(der[at]), at + 2, static_cast<unsigned char>(der[at + 1])};
  if (e.length & 0x80) {
    std::size_t bytes = e.length & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow, and more than 4 length bytes
    // are refused. The size check comes before the loop reads those bytes.
    if (bytes == 0 || bytes > 4 || at + 2 + bytes > der.size()) return std::nullopt;
    e.length = 0;
    for (std::size_t i = 0; i < bytes; ++i) e.length = (e.length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
    e.start += bytes;
  }
  // Makes sure that the contents lie wholly inside der, so callers may cut them out without
  // another check.
  if (e.start + e.length > der.size()) return std::nullopt;
  return e;
}

// The signature onto (DER) with the unsigned attributes of the signature
// from, which is where a time stamp lies.
errors::Result<std::string> WithUnsignedAttributesOf(const std::string& from, const std::string& onto) {
  auto parse = [](const std::string& der) {
    // d2i_PKCS7 moves the pointer it is given, hence a separate variable. The null first argument
    // asks for a new object, which the unique_ptr then owns.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return std::unique_ptr<PKCS7, decltype(&PKCS7_free)>(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())),
                                                         PKCS7_free);
  };
  auto source = parse(from);
  auto target = parse(onto);
  if (!source || !target || !PKCS7_type_is_signed(source.get()) || !PKCS7_type_is_signed(target.get())) {
    return errors::New("msifixture: graft: a signature is no signed PKCS #7");
  }
  PKCS7_SIGNER_INFO* giver = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(source.get()), 0);
  PKCS7_SIGNER_INFO* taker = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(target.get()), 0);
  // The stack lookup gives null when there is no signer at index 0, so this also covers a
  // signature without signers.
  if (giver == nullptr || taker == nullptr || giver->unauth_attr == nullptr) {
    return errors::New("msifixture: graft: no time stamp to move");
  }
  // Drops the whole set of unsigned attributes of the target before the copy, so its own time
  // stamp does not remain beside the new one. The signature value does not cover these attributes
  // and stays as it was.
  sk_X509_ATTRIBUTE_pop_free(taker->unauth_attr, X509_ATTRIBUTE_free);
  // A deep copy is needed because each PKCS7 object frees its own attributes.
  taker->unauth_attr = sk_X509_ATTRIBUTE_deep_copy(giver->unauth_attr, X509_ATTRIBUTE_dup, X509_ATTRIBUTE_free);
  unsigned char* out = nullptr;
  // With out null, OpenSSL allocates the buffer itself; it has to be released with OPENSSL_free
  // once the bytes are copied.
  int n = i2d_PKCS7(target.get(), &out);
  if (n <= 0) return errors::New("msifixture: graft: the signature could not be written");
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

// "/" and "+" separate the parts of openssl's subject form.
std::string SubjectValue(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The backslash is escaped too, as it is the escape character itself: the name A/B+C becomes
    // A\/B\+C and remains one common name.
    if (c == '/' || c == '+' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

struct OpenSslFree {
  void operator()(X509* p) const { X509_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  // Frees the stack but not the certificates in it. SignExecutable relies on this, as its root
  // certificate has an owner of its own and would otherwise be freed twice.
  void operator()(STACK_OF(X509) * p) const { sk_X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS7* p) const { PKCS7_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, OpenSslFree>;

// Gives an empty pointer both when the file cannot be opened and when it holds no readable PEM, so
// callers need one check. Read is the OpenSSL reader that fits T.
template <class T, auto Read>
Owned<T> ReadPem(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  T* value = f != nullptr ? Read(f, nullptr, nullptr, nullptr) : nullptr;
  if (f != nullptr) std::fclose(f);
  return Owned<T>(value);
}

}  // namespace

errors::Result<std::unique_ptr<Authority>> Authority::Create() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qv-msifixture-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
  // afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return errors::New("msifixture: no temporary folder");
  return Start(pattern);
}

errors::Result<std::unique_ptr<Authority>> Authority::Create(const std::filesystem::path& folder) {
  std::error_code error;
  // Whatever the folder holds is deleted, so callers must name one that is the authority's alone.
  // Each later step runs only while error is clear, which keeps the first failure for the message.
  std::filesystem::remove_all(folder, error);
  if (!error) std::filesystem::create_directories(folder, error);
  // The authority's keys are its owner's alone, as in a temporary folder.
  if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  if (error) return errors::Errorf("msifixture: cannot make %s: %s", folder.string(), error.message());
  return Start(folder);
}

errors::Result<std::unique_ptr<Authority>> Authority::Start(const std::filesystem::path& folder) {
  std::unique_ptr<Authority> a(new Authority());
  // Set before the first step that can fail: an early return destroys the object, and its
  // destructor then removes the folder.
  a->dir_ = folder;
  a->ca_file_ = a->dir_ / "ca.pem";
  TRY(WriteFile(a->dir_ / "openssl.cnf", kExtensions));
  TRY(WriteFile(a->dir_ / "tsa.serial", "01\n"));
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    // Inserted after the first element, because the subcommand has to stay in front: {"req",
    // "-x509"} becomes req -newkey ec ... -x509, followed by the tail.
    head.insert(head.begin() + 1, ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  TRY(Tool(a->dir_, "openssl",
           with({"req", "-x509"}, {"-keyout", "ca.key", "-out", "ca.pem", "-days", "30", "-subj",
                                   "/O=Quorvantide tests/CN=Quorvantide Test Code Signing Root", "-config",
                                   "openssl.cnf", "-extensions", "ca"})));
  TRY(Tool(a->dir_, "openssl",
           with({"req"}, {"-keyout", "tsa.key", "-out", "tsa.csr", "-subj", "/CN=Quorvantide Test Timestamps",
                          "-config", "openssl.cnf"})));
  // Needs the root's key and certificate from the first command and the request from the second,
  // so the three commands keep this order. Serial 1000 stays apart from the signers' serials,
  // which start above 2000.
  TRY(Tool(a->dir_, "openssl",
           {"x509", "-req", "-in", "tsa.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial", "1000", "-days",
            "30", "-out", "tsa.pem", "-extfile", "openssl.cnf", "-extensions", "timestamping"}));

  a->tsa_ = std::make_unique<httplib::Server>();
  // The handlers keep a plain pointer. It stays valid when the unique_ptr is moved to the caller,
  // as the object itself does not move, and the destructor joins the server's thread before the
  // members go.
  Authority* self = a.get();
  a->tsa_->Post("/", [self](const httplib::Request& req, httplib::Response& res) {
    // Requests share the two file names below and the serial file, so they are answered one at a
    // time.
    std::lock_guard lock(self->mu_);
    auto query = self->dir_ / "request.tsq";
    auto reply = self->dir_ / "reply.tsr";
    if (!WriteFile(query, req.body)) {
      res.status = 500;
      return;
    }
    auto ok = Tool(self->dir_, "openssl",
                   {"ts", "-reply", "-config", "openssl.cnf", "-section", "tsa_config", "-queryfile",
                    query.string(), "-out", reply.string()});
    if (!ok) {
      res.status = 500;
      res.set_content(ok.error().Message(), "text/plain");
      return;
    }
    res.set_content(ReadFile(reply), "application/timestamp-reply");
  });
  a->tsa_->Post("/legacy", [self](const httplib::Request& req, httplib::Response& res) {
    // No lock is taken here, as LegacyAnswer takes it itself.
    auto answer = self->LegacyAnswer(req.body);
    if (!answer) {
      res.status = 500;
      res.set_content(answer.error().Message(), "text/plain");
      return;
    }
    res.set_content(*answer, "application/octet-stream");
  });
  // Binding before the thread starts makes the port known here, so TimestampURL is right as soon
  // as Start returns.
  a->tsa_port_ = a->tsa_->bind_to_any_port("127.0.0.1");
  if (a->tsa_port_ <= 0) return errors::New("msifixture: no port for the time-stamping authority");
  a->tsa_thread_ = std::thread([server = a->tsa_.get()] { server->listen_after_bind(); });
  // Waits in steps of 1 ms, at most 10000 of them and so about ten seconds, so that the caller
  // gets an authority whose server is already running.
  for (int waited = 0; !a->tsa_->is_running(); ++waited) {
    if (waited == 10000) return errors::New("msifixture: the time-stamping authority did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return a;
}

Authority::~Authority() {
  // The order matters: stop makes the listening call return, join waits for it, and only then is
  // the folder removed that the handlers write into. After an early failure in Start there may be
  // no server or thread yet, hence the checks.
  if (tsa_) tsa_->stop();
  if (tsa_thread_.joinable()) tsa_thread_.join();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// The final slash is part of the contract, as Sign appends "legacy" straight to it.
std::string Authority::TimestampURL() const { return "http://127.0.0.1:" + std::to_string(tsa_port_) + "/"; }

// The request is SEQUENCE { OID, SEQUENCE { OID data, [0] { OCTET STRING } } }
// in Base64; the answer is a PKCS #7 signature over that octet string by
// the time-stamping certificate, whose signer becomes the counter-signer.
errors::Result<std::string> Authority::LegacyAnswer(const std::string& request) {
  std::string text;
  for (char c : request) {
    if (c != '\r' && c != '\n') text += c;
  }
  auto der = seam::crypto::DecodeBase64(text);
  if (!der) return errors::New("msifixture: legacy request is no Base64");
  // Walks down by offsets: into the outer sequence, past its OID to the inner sequence, into that,
  // past its OID to the tagged element, and into that for the octet string. A failed step leaves
  // all later ones empty, so one check at the end is enough. Of the tags, only the last is
  // compared.
  auto outer = ReadElement(*der, 0);
  auto oid = outer ? ReadElement(*der, outer->start) : std::nullopt;
  auto content = oid ? ReadElement(*der, oid->start + oid->length) : std::nullopt;
  auto type = content ? ReadElement(*der, content->start) : std::nullopt;
  auto tagged = type ? ReadElement(*der, type->start + type->length) : std::nullopt;
  auto octets = tagged ? ReadElement(*der, tagged->start) : std::nullopt;
  if (!octets || octets->tag != 0x04) return errors::New("msifixture: legacy request is malformed");
  std::string blob = der->substr(octets->start, octets->length);

  std::lock_guard lock(mu_);
  auto read_pem = [&](const char* name, auto reader) {
    FILE* f = std::fopen((dir_ / name).c_str(), "r");
    auto* value = f != nullptr ? reader(f, nullptr, nullptr, nullptr) : nullptr;
    if (f != nullptr) std::fclose(f);
    return value;
  };
  X509* cert = read_pem("tsa.pem", PEM_read_X509);
  EVP_PKEY* key = read_pem("tsa.key", PEM_read_PrivateKey);
  X509* ca = read_pem("ca.pem", PEM_read_X509);
  STACK_OF(X509)* chain = sk_X509_new_null();
  // The chain takes over ca here, which is why ca is freed with the stack below and not by itself.
  if (ca != nullptr) sk_X509_push(chain, ca);
  // The memory BIO reads blob in place without a copy, so blob must live until the signing is
  // done.
  BIO* data = BIO_new_mem_buf(blob.data(), static_cast<int>(blob.size()));
  // Without PKCS7_DETACHED the signed bytes are carried inside the answer. PKCS7_BINARY keeps them
  // from being converted as MIME text.
  PKCS7* p7 = cert && key ? PKCS7_sign(cert, key, chain, data, PKCS7_BINARY | PKCS7_NOSMIMECAP) : nullptr;
  std::string answer;
  if (p7 != nullptr) {
    unsigned char* out = nullptr;
    int n = i2d_PKCS7(p7, &out);
    if (n > 0) answer.assign(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    OPENSSL_free(out);
  }
  PKCS7_free(p7);
  BIO_free(data);
  sk_X509_pop_free(chain, X509_free);
  EVP_PKEY_free(key);
  X509_free(cert);
  // An empty answer stands for each way to fail: a certificate or key that could not be read, a
  // refused signature or a failed encoding.
  if (answer.empty()) return errors::New("msifixture: legacy time stamp could not be signed");
  return seam::crypto::EncodeBase64(answer);
}

// Gives a path without extension, such as signer1, to which callers add .pem or .key. The lock is
// held while openssl runs, so two threads that ask for the same subject get one certificate. The
// subject is remembered only once both commands have succeeded.
errors::Result<std::filesystem::path> Authority::SignerFor(const std::string& subject) {
  std::lock_guard lock(mu_);
  if (auto found = signers_.find(subject); found != signers_.end()) return found->second;
  std::string name = "signer" + std::to_string(++counter_);
  TRY(Tool(dir_, "openssl",
           {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", name + ".key",
            "-out", name + ".csr", "-subj", subject, "-multivalue-rdn", "-config", "openssl.cnf"}));
  // The counter also numbers builds, stamps and grafts, so serials may have gaps but do not
  // repeat: after one Build, the first signer is signer2 with serial 2002.
  TRY(Tool(dir_, "openssl",
           {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-set_serial",
            std::to_string(2000 + counter_), "-days", "30", "-out", name + ".pem", "-extfile", "openssl.cnf",
            "-extensions", "codesigning"}));
  signers_[subject] = dir_ / name;
  return dir_ / name;
}

errors::Result<void> Authority::Build(const Package& package, const std::filesystem::path& out) {
  int build;
  {
    // Locked just for the number. Each build then works in its own folder, so wixl may run for
    // several packages at once.
    std::lock_guard lock(mu_);
    build = ++counter_;
  }
  auto sources = dir_ / ("build" + std::to_string(build));
  Folder root, maker;
  int index = 0;
  auto place = [&](Folder& top, const File& file) -> errors::Result<void> {
    // wixl takes sources relative to the folder it runs in.
    std::filesystem::path source = std::filesystem::path("files") / std::to_string(++index);
    TRY(WriteFile(sources / source, file.Content));
    Folder* folder = &top;
    std::filesystem::path relative(file.Path);
    for (auto it = relative.begin(); it != relative.end(); ++it) {
      // Only the last part of the path is a file; the parts before it are folders, made on first
      // use. For bin/zevko.exe the node "bin" is made or found, and zevko.exe is added to its
      // files.
      if (std::next(it) == relative.end()) {
        folder->files.push_back({it->string(), source, file.Service});
      } else {
        folder = &folder->folders[it->string()];
      }
    }
    return errors::Ok();
  };
  for (const auto& file : package.Files) TRY(place(root, file));
  for (const auto& file : package.MakerFiles) TRY(place(maker, file));
  std::string wxs = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n<Product Id=\"" +
                    XmlAttribute(package.ProductCode) + "\" Name=\"" + XmlAttribute(package.ProductName) +
                    "\" Manufacturer=\"" + XmlAttribute(package.Manufacturer) + "\" Version=\"" +
                    XmlAttribute(package.Version) + "\" Language=\"1033\" UpgradeCode=\"" +
                    XmlAttribute(package.UpgradeCode) +
                    "\">\n<Package InstallerVersion=\"500\" Compressed=\"yes\" />\n"
                    "<Media Id=\"1\" Cabinet=\"product.cab\" EmbedCab=\"yes\" />\n";
  int upgrades = 0;
  // Each row gets a property of its own, OLDER1, OLDER2 and so on.
  for (const auto& code : package.UpgradeRows) {
    wxs += "<Upgrade Id=\"" + XmlAttribute(code) + "\"><UpgradeVersion Minimum=\"0.0.0\" Property=\"OLDER" +
           std::to_string(++upgrades) + "\"/></Upgrade>\n";
  }
  wxs += "<Directory Id=\"TARGETDIR\" Name=\"SourceDir\">\n<Directory Id=\"ProgramFiles64Folder\">\n"
                    "<Directory Id=\"MAKERDIR\" Name=\"" +
                    XmlAttribute(package.Manufacturer) + "\">\n";
  std::vector<std::string> components;
  int ids = 0;
  // Written before INSTALLDIR is opened, so these files land beside the product's folder. The same
  // ids and components go on into the second call, which keeps the identifiers of both trees
  // apart.
  WriteFolder(maker, wxs, ids, components);
  wxs += "<Directory Id=\"INSTALLDIR\" Name=\"" + XmlAttribute(package.ProductName) + "\">\n";
  WriteFolder(root, wxs, ids, components);
  wxs += "</Directory>\n</Directory>\n</Directory>\n</Directory>\n<Feature Id=\"Main\" Level=\"1\">\n";
  // Windows Installer installs components through features, so each one has to be listed here.
  for (const auto& c : components) wxs += "<ComponentRef Id=\"" + c + "\"/>\n";
  wxs += "</Feature>\n</Product>\n</Wix>\n";
  TRY(WriteFile(sources / "product.wxs", wxs));
  // The output path is made absolute because wixl runs in the sources folder, where a relative
  // path of the caller would mean another place.
  return Tool(sources, "wixl", {"-a", package.Architecture, "-o", std::filesystem::absolute(out).string(), "product.wxs"});
}

errors::Result<void> Authority::Sign(const std::filesystem::path& in, const std::filesystem::path& out,
                                     const SignOptions& options) {
  // Subject is passed on as it stands, so its separators keep their meaning, while Publisher is
  // escaped into a single common name.
  std::string subject = options.Subject.empty() ? "/CN=" + SubjectValue(options.Publisher) : options.Subject;
  auto signer = TRY(SignerFor(subject));
  std::vector<std::string> args = {"sign", "-certs", signer.string() + ".pem", "-key", signer.string() + ".key"};
  if (options.Timestamp) {
    std::string url = options.TimestampURL.empty() ? TimestampURL() : options.TimestampURL;
    if (options.LegacyTimestamp) {
      args.insert(args.end(), {"-t", url + "legacy"});
    } else {
      args.insert(args.end(), {"-ts", url});
    }
  }
  args.insert(args.end(), {"-in", std::filesystem::absolute(in).string(), "-out",
                           std::filesystem::absolute(out).string()});
  // The mutex must be free here: with the default URL, osslsigncode asks this object's own server
  // for the time stamp, and the handler needs the lock to answer.
  return Tool(dir_, "osslsigncode", args);
}

errors::Result<std::string> Authority::TimeStampToken(const std::string& value) {
  std::lock_guard lock(mu_);  // the time-stamping authority's serial file is shared
  const std::string name = "stamp" + std::to_string(++counter_);
  TRY(WriteFile(dir_ / (name + ".bin"), value));
  // The query carries the SHA-256 hash of the value and asks for the signer's certificate to be
  // included in the token.
  TRY(Tool(dir_, "openssl",
           {"ts", "-query", "-data", name + ".bin", "-sha256", "-cert", "-no_nonce", "-out", name + ".tsq"}));
  // With -token_out the file holds the bare token, without the response around it, which is the
  // form SignExecutable attaches.
  TRY(Tool(dir_, "openssl",
           {"ts", "-reply", "-config", "openssl.cnf", "-section", "tsa_config", "-queryfile", name + ".tsq",
            "-token_out", "-out", name + ".tst"}));
  return ReadFile(dir_ / (name + ".tst"));
}

errors::Result<void> Authority::SignExecutable(const std::filesystem::path& in, const std::filesystem::path& out,
                                               const SignOptions& options) {
  std::string subject = options.Subject.empty() ? "/CN=" + SubjectValue(options.Publisher) : options.Subject;
  auto signer = TRY(SignerFor(subject));
  std::error_code ec;
  // Without this check a missing file would be read as empty content and signed as such.
  if (!std::filesystem::is_regular_file(in, ec)) return errors::New("msifixture: no executable at " + in.string());
  const std::string content = ReadFile(in);

  auto cert = ReadPem<X509, PEM_read_X509>(signer.string() + ".pem");
  auto key = ReadPem<EVP_PKEY, PEM_read_PrivateKey>(signer.string() + ".key");
  auto ca = ReadPem<X509, PEM_read_X509>(ca_file_);
  if (!cert || !key || !ca) return errors::New("msifixture: the signer's certificate or key cannot be read");
  Owned<STACK_OF(X509)> chain(sk_X509_new_null());
  if (!chain || sk_X509_push(chain.get(), ca.get()) <= 0) return errors::New("msifixture: no certificate chain");
  Owned<BIO> data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // Detached, so the signature does not carry the content; the file itself is written in front of
  // it at the end.
  Owned<PKCS7> p7(
      data ? PKCS7_sign(cert.get(), key.get(), chain.get(), data.get(),
                        PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP)
           : nullptr);
  if (!p7) return errors::New("msifixture: the executable could not be signed");

  if (options.Timestamp) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
    // The time stamp is made over the signature value, not over the file, so it can only be
    // requested after signing.
    const ASN1_OCTET_STRING* value = si->enc_digest;
    auto token = TRY(TimeStampToken(std::string(reinterpret_cast<const char*>(value->data),
                                                 static_cast<std::size_t>(value->length))));
    Owned<ASN1_OBJECT> oid(OBJ_txt2obj(msipackage::kTimeStampAttributeOid, 1));
    // The token is already a DER sequence, so it is stored as the attribute's value in its encoded
    // form.
    X509_ATTRIBUTE* stamp =
        oid ? X509_ATTRIBUTE_create_by_OBJ(nullptr, oid.get(), V_ASN1_SEQUENCE,
                                           reinterpret_cast<const unsigned char*>(token.data()),
                                           static_cast<int>(token.size()))
            : nullptr;
    if (stamp == nullptr) return errors::New("msifixture: the time stamp could not be attached");
    if (si->unauth_attr == nullptr) si->unauth_attr = sk_X509_ATTRIBUTE_new_null();
    // Once pushed, the attribute belongs to p7 and is freed with it; until then it has to be freed
    // here.
    if (si->unauth_attr == nullptr || sk_X509_ATTRIBUTE_push(si->unauth_attr, stamp) <= 0) {
      X509_ATTRIBUTE_free(stamp);
      return errors::New("msifixture: the time stamp could not be attached");
    }
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) return errors::New("msifixture: the signature could not be written");
  std::string signature(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  TRY(WriteFile(out, msipackage::AppendExecutableSignature(content, signature)));
  // The output is a newly created file, so the input's mode is copied to keep it executable.
  std::filesystem::permissions(out, std::filesystem::status(in, ec).permissions(), ec);
  if (ec) return errors::New("msifixture: the signed executable's mode cannot be set");
  return errors::Ok();
}

errors::Result<void> Authority::GraftTimeStamp(const std::filesystem::path& from, const std::filesystem::path& onto,
                                               const std::filesystem::path& out) {
  int graft;
  {
    std::lock_guard lock(mu_);
    graft = ++counter_;
  }
  auto work = dir_ / ("graft" + std::to_string(graft));
  std::error_code ec;
  std::filesystem::create_directories(work, ec);
  // Made absolute because the tools run in the graft's own folder, not in the caller's.
  const std::string source = std::filesystem::absolute(from).string();
  const std::string target = std::filesystem::absolute(onto).string();
  TRY(Tool(work, "osslsigncode", {"extract-signature", "-in", source, "-out", "from.der"}));
  TRY(Tool(work, "osslsigncode", {"extract-signature", "-in", target, "-out", "onto.der"}));
  auto grafted = TRY(WithUnsignedAttributesOf(ReadFile(work / "from.der"), ReadFile(work / "onto.der")));
  TRY(WriteFile(work / "grafted.der", grafted));
  // The grafted signature is attached to a copy of onto without its signature, so onto itself is
  // left unchanged.
  TRY(Tool(work, "osslsigncode", {"remove-signature", "-in", target, "-out", "unsigned.msi"}));
  return Tool(work, "osslsigncode",
              {"attach-signature", "-sigin", "grafted.der", "-CAfile", ca_file_.string(), "-TSA-CAfile",
               ca_file_.string(), "-in", "unsigned.msi", "-out", std::filesystem::absolute(out).string()});
}

errors::Result<std::filesystem::path> Authority::BuildSigned(const Package& package, const std::filesystem::path& out,
                                                             const SignOptions& options) {
  // A name beside the output, such as saxel.msi.unsigned, because Sign must not read and write the
  // same file.
  auto unsigned_msi = out.string() + ".unsigned";
  TRY(Build(package, unsigned_msi));
  TRY(Sign(unsigned_msi, out, options));
  std::error_code ec;
  std::filesystem::remove(unsigned_msi, ec);
  return out;
}

}  // namespace msifixture
