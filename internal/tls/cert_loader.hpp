// The key pair of a TLS listener, loaded from two PEM files and loaded again
// whenever either file changes, so that a renewed certificate is served
// without a restart.
//
//   tls::CertLoader l;
//   l.Runtime = &runtime; l.CertPath = "server.crt"; l.KeyPath = "server.key"; l.Parent = &log;
//   if (auto st = l.Initialize(); !st) return st;          // the files must load
//   ... in each handshake: auto cert = l.GetCertificate();
//   l.Close();
//
// With `AllowAuto` and the names "auto.crt" and "auto.key" (relative: in the
// working folder), a missing file makes the loader create a self-signed pair
// (ECDSA P-256, common name "velmlive", ten years) and save both files with
// permission 0600; the next start loads them again. When they cannot be
// saved the pair lives in memory and nothing is watched.
//
// A reload that fails keeps the pair in use and logs the error.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "internal/confwatcher/conf_watcher.hpp"
#include "internal/logger/writer.hpp"
#include "internal/tls/tls.hpp"

namespace velm::tls {

class CertLoader {
 public:
  // Where the file watchers run; not owned.
  common::Runtime* Runtime = nullptr;
  std::string CertPath;
  std::string KeyPath;
  bool AllowAuto = false;
  // Not owned; outlives the loader.
  logger::Writer* Parent = nullptr;

  CertLoader();
  ~CertLoader();
  CertLoader(const CertLoader&) = delete;
  CertLoader& operator=(const CertLoader&) = delete;

  // Loads (or makes) the pair and starts watching. Fails with the loader's
  // error ("open <path>: ...", "tls: ..."), a watcher's error, or, for the
  // self-signed pair, "generate key: ...", "create certificate: ...",
  // "marshal key: ..."; nothing then stays open.
  [[nodiscard]] common::Status Initialize();

  // The pair in use. Any thread.
  [[nodiscard]] std::shared_ptr<const Certificate> GetCertificate() const;

  // Stops reloading and watching. Idempotent; not on a pool thread.
  void Close();

 private:
  [[nodiscard]] common::Status AutoStart(bool& on_disk);
  [[nodiscard]] common::Status StartWatching();
  common::Task<void> Reload();
  common::Task<int> NextChange();
  common::Task<bool> Changed(confwatcher::ConfWatcher* w);
  void LoadAgain(const std::string& changed_path);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const Certificate> cert_;
  std::unique_ptr<confwatcher::ConfWatcher> cert_watcher_;
  std::unique_ptr<confwatcher::ConfWatcher> key_watcher_;
  bool cert_watching_ = false;
  bool key_watching_ = false;
  common::Signal done_;
  std::unique_ptr<common::asio::io_context> ioc_;
  std::thread thread_;
};

}  // namespace velm::tls
