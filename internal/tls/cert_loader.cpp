#include "internal/tls/cert_loader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/format.hpp"
#include "platform/file.hpp"

namespace velm::tls {

namespace asio = common::asio;

namespace {

// How long the generated pair is valid.
constexpr std::chrono::seconds kAutoValidity = std::chrono::hours(24 * 3650);

// Whether the file's status can be read.
bool Exists(const std::string& path) { return static_cast<bool>(platform::Stat(path)); }

// Writes a file that only its owner may read (created or truncated).
common::Status WritePrivate(const std::string& path, std::string_view data) {
  auto f = platform::File::CreatePrivate(path);
  if (!f) return common::Fail(f.error());
  if (auto st = f->WriteAll(data); !st) return common::Fail(common::Errorf("write %s: %w", path, st.error()));
  return common::Ok();
}

}  // namespace

CertLoader::CertLoader() = default;
CertLoader::~CertLoader() { Close(); }

common::Status CertLoader::Initialize() {
  bool on_disk = true;
  if (AllowAuto && KeyPath == "auto.key" && CertPath == "auto.crt") {
    if (auto st = AutoStart(on_disk); !st) return st;
    if (!on_disk) return common::Ok();
  } else {
    auto cert = Certificate::Load(CertPath, KeyPath);
    if (!cert) return common::Fail(cert.error());
    std::unique_lock lock(mu_);
    cert_ = std::move(*cert);
  }
  if (auto st = StartWatching(); !st) return st;

  ioc_ = std::make_unique<asio::io_context>(1);
  asio::co_spawn(*ioc_, Reload(), asio::detached);
  thread_ = std::thread([this] { ioc_->run(); });
  return common::Ok();
}

common::Status CertLoader::AutoStart(bool& on_disk) {
  if (Exists(KeyPath) && Exists(CertPath)) {
    auto cert = Certificate::Load(CertPath, KeyPath);
    if (!cert) return common::Fail(cert.error());
    std::unique_lock lock(mu_);
    cert_ = std::move(*cert);
    on_disk = true;
    return common::Ok();
  }

  if (Parent) Parent->Log(logger::Level::Warn, "certificate %s not found, generating it from scratch", KeyPath);
  static constexpr uint8_t kSerial[] = {1};
  auto pair = MakeSelfSigned(kAutoValidity, kSerial);
  if (!pair) return common::Fail(pair.error());
  auto cert = Certificate::FromPEM(pair->Cert, pair->Key);
  if (!cert) return common::Fail(common::Error("create certificate: " + std::string(cert.error().Message())));

  on_disk = true;
  if (auto st = WritePrivate(KeyPath, pair->Key); !st) {
    if (Parent) Parent->Log(logger::Level::Warn, "failed to save TLS key to %s: %v", KeyPath, st.error());
    on_disk = false;
  }
  if (auto st = WritePrivate(CertPath, pair->Cert); !st) {
    if (Parent) Parent->Log(logger::Level::Warn, "failed to save TLS cert to %s: %v", CertPath, st.error());
    on_disk = false;
  }
  std::unique_lock lock(mu_);
  cert_ = std::move(*cert);
  return common::Ok();
}

common::Status CertLoader::StartWatching() {
  if (Runtime == nullptr) return common::Fail("no runtime");
  cert_watcher_ = std::make_unique<confwatcher::ConfWatcher>(*Runtime);
  cert_watcher_->FilePath = CertPath;
  if (auto st = cert_watcher_->Initialize(); !st) {
    cert_watcher_.reset();
    return st;
  }
  key_watcher_ = std::make_unique<confwatcher::ConfWatcher>(*Runtime);
  key_watcher_->FilePath = KeyPath;
  if (auto st = key_watcher_->Initialize(); !st) {
    key_watcher_.reset();
    cert_watcher_->Close();
    cert_watcher_.reset();
    return st;
  }
  cert_watching_ = key_watching_ = true;
  return common::Ok();
}

std::shared_ptr<const Certificate> CertLoader::GetCertificate() const {
  std::shared_lock lock(mu_);
  return cert_;
}

// Waits for a change of one file: true for a change, false once its watch
// ended (its channel closed). A watch that ended waits for the stop only.
common::Task<bool> CertLoader::Changed(confwatcher::ConfWatcher* w) {
  const bool watching = w == cert_watcher_.get() ? cert_watching_ : key_watching_;
  if (!watching) {
    co_await done_.Wait();
    co_return false;
  }
  co_return (co_await w->Watch().Receive()).has_value();
}

// 0: stop; 1: the certificate changed; 2: the key changed; 3: the
// certificate's watch ended; 4: the key's.
common::Task<int> CertLoader::NextChange() {
  using namespace asio::experimental::awaitable_operators;
  auto which = co_await (done_.Wait() || Changed(cert_watcher_.get()) || Changed(key_watcher_.get()));
  switch (which.index()) {
    case 0: co_return 0;
    case 1: co_return std::get<1>(which) ? 1 : 3;
    default: co_return std::get<2>(which) ? 2 : 4;
  }
}

common::Task<void> CertLoader::Reload() {
  while (true) {
    const int event = co_await NextChange();
    if (event == 0) co_return;
    if (event == 3) {
      cert_watching_ = false;
    } else if (event == 4) {
      key_watching_ = false;
    } else {
      LoadAgain(event == 1 ? CertPath : KeyPath);
    }
  }
}

void CertLoader::LoadAgain(const std::string& changed_path) {
  auto cert = Certificate::Load(CertPath, KeyPath);
  if (!cert) {
    if (Parent) {
      Parent->Log(logger::Level::Error, "certloader failed to load after change to %s: %s", changed_path,
                  cert.error().Message());
    }
    return;
  }
  {
    std::unique_lock lock(mu_);
    cert_ = std::move(*cert);
  }
  if (Parent) Parent->Log(logger::Level::Info, "certificate reloaded after change to %s", changed_path);
}

void CertLoader::Close() {
  done_.Set();
  // The watchers end first: a change they signal resumes the reload task on
  // this loader's own context, and a signal from the runtime's threads must
  // not meet that context being destroyed.
  if (cert_watcher_) cert_watcher_->Close();
  if (key_watcher_) key_watcher_->Close();
  if (thread_.joinable()) thread_.join();
  ioc_.reset();
  cert_watcher_.reset();
  key_watcher_.reset();
  std::unique_lock lock(mu_);
  cert_.reset();
}

}  // namespace velm::tls
