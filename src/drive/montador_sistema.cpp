// The mount through the Drive library. Its handle does not carry the mount
// URL, which the watcher needs to ask our own server by its prefix: a
// redirector in front of the real one keeps the URL of the last attachment,
// and mounts run one at a time, so after a success it is this mount's.

#include <mutex>
#include <optional>

#include "agent/drive-core/src/cache/store.h"
#include "agent/drive-core/src/mount/linux_redirector.h"
#include "src/drive/montador.h"
#include "base/pool_bloqueio.h"

namespace lexoria::drive {

namespace {

namespace fs = std::filesystem;

// Every call goes straight to the redirector behind it, and attach_drive alone adds a step: it
// notes the URL. The real redirector is held by reference, so it has to outlive this object.
class RedirectorQueLembra final : public drive_core::Redirector {
 public:
  explicit RedirectorQueLembra(drive_core::Redirector& real) : real_(real) {}

  // Hands out a copy, so the caller can use it after the lock is gone. It is nullopt until the
  // first attachment succeeds, and a failed one leaves the earlier URL in place, so the value
  // belongs to a mount only when read after that mount succeeded.
  std::optional<std::string> ultima_url() {
    std::lock_guard trava(mutex_);
    return ultima_url_;
  }

  bool drive_is_mapped(const std::string& ponto) override { return real_.drive_is_mapped(ponto); }
  std::optional<std::string> mapped_remote(const std::string& ponto) override {
    return real_.mapped_remote(ponto);
  }
  bool is_own_remote(const std::string& remoto, std::uint16_t porta) const override {
    return real_.is_own_remote(remoto, porta);
  }
  drive_core::Result<void> unmount_drive(const std::string& ponto) override {
    return real_.unmount_drive(ponto);
  }
  drive_core::Result<void> forget_credential() override { return real_.forget_credential(); }
  drive_core::Result<void> prepare_mount_point(const std::string& ponto) override {
    return real_.prepare_mount_point(ponto);
  }
  drive_core::Result<void> set_read_only(const std::string& ponto, bool sim) override {
    return real_.set_read_only(ponto, sim);
  }
  drive_core::Result<void> attach_drive(const std::string& url, const std::string& ponto) override {
    // The real call runs outside the lock: attaching may take long, and a reader of the last URL
    // need not wait for it.
    auto feito = real_.attach_drive(url, ponto);
    if (feito) {
      std::lock_guard trava(mutex_);
      ultima_url_ = url;
    }
    return feito;
  }
  bool mount_is_alive(const std::string& ponto) override { return real_.mount_is_alive(ponto); }
  void set_write_cache(const fs::path& pasta) override { real_.set_write_cache(pasta); }
  void set_events(drive_core::RedirectorEvents avisos) override {
    real_.set_events(std::move(avisos));
  }

 private:
  drive_core::Redirector& real_;
  std::mutex mutex_;
  std::optional<std::string> ultima_url_;  // guarded by mutex_
};

// "http://127.0.0.1:17818/drive/<id>/Lexoria" → "/drive/<id>/Lexoria".
std::string prefixo_da_url(std::string_view url) {
  auto resto = url.substr(std::min(url.size(), url.find("://") + 3));
  auto barra = resto.find('/');
  return barra == std::string_view::npos ? std::string() : std::string(resto.substr(barra));
}

// The details are fixed when the mount is made, so the getters can hand out references that stay
// valid for as long as the mount object does.
class MontagemSistema final : public Montagem {
 public:
  MontagemSistema(drive_core::MountHandle handle, std::string ponto, fs::path pasta,
                  std::uint16_t porta, std::string prefixo)
      : handle(std::move(handle)),
        ponto_(std::move(ponto)),
        pasta_(std::move(pasta)),
        porta_(porta),
        prefixo_(std::move(prefixo)) {}

  const std::string& ponto() const override { return ponto_; }
  const fs::path& pasta_local() const override { return pasta_; }
  std::uint16_t porta() const override { return porta_; }
  const std::string& prefixo() const override { return prefixo_; }

  // Public and not const because desmontar moves it out; the details below remain readable after
  // that.
  drive_core::MountHandle handle;

 private:
  const std::string ponto_;
  const fs::path pasta_;
  const std::uint16_t porta_;
  const std::string prefixo_;
};

class MontadorSistema final : public Montador {
 public:
  MontadorSistema(drive_core::MountEnv ambiente,
                  std::shared_ptr<const drive_core::KnownFolders> pastas)
      : lembra_(ambiente.redirector ? *ambiente.redirector : drive_core::system_redirector()),
        ambiente_(std::move(ambiente)),
        pastas_(std::move(pastas)) {
    // The library sees the remembering redirector in place of the real one, which is how an
    // attachment made inside mount_webdav gets noted. The pointer leads into this very object, so
    // the object must stay where it was built.
    ambiente_.redirector = &lembra_;
  }

  base::Tarefa<base::Resultado<std::shared_ptr<Montagem>>> montar(
      drive_core::DriveEngine motor, std::string ponto, std::uint16_t porta) override {
    // The write cache lives in this pairing's cache folder: what one mount
    // could not upload goes up at the next mount, and is set aside when a
    // new pairing replaces the folder.
    auto ambiente = ambiente_;
    // Set on the copy, so ambiente_ never carries one engine's folder into another mount. It must
    // come before the next statement, which moves the engine away.
    ambiente.write_cache = motor.store().cache_dir() / "mount-cache";
    auto handle = co_await drive_core::mount_webdav(
        std::make_shared<drive_core::DriveEngine>(std::move(motor)), ponto, porta, ambiente);
    // Leaving here on failure also keeps the code below from taking the URL of an earlier mount
    // for this one's.
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    const auto url = lembra_.ultima_url().value_or("");
    // Worked out in its own statement because the next one moves ponto, and the order in which a
    // call's arguments are evaluated is not fixed.
    auto pasta = pasta_local(ponto);
    co_return std::make_shared<MontagemSistema>(std::move(*handle), std::move(ponto),
                                                std::move(pasta), porta, prefixo_da_url(url));
  }

  base::Tarefa<base::Resultado<void>> desmontar(std::shared_ptr<Montagem> montagem,
                                                base::Duracao limite_join) override {
    // The cast is unchecked: it holds for mounts made by montar above, and a Montagem of another
    // class must not be passed in. The handle is used up here, so a mount can be taken down once.
    // The coroutine's own montagem parameter keeps the object alive until the unmount ends.
    auto& propria = static_cast<MontagemSistema&>(*montagem);
    co_return co_await drive_core::unmount_webdav(std::move(propria.handle), limite_join,
                                                  ambiente_);
  }

  bool viva(const Montagem& montagem) override { return lembra_.mount_is_alive(montagem.ponto()); }
  void definir_avisos(drive_core::RedirectorEvents avisos) override {
    lembra_.set_events(std::move(avisos));
  }

  base::Tarefa<base::Resultado<void>> somente_leitura(std::string ponto, bool sim) override {
    // Named for the same g++ 12 reason as in garantir_drive_async. It captures this, so the
    // mounter must live until the blocking call has returned.
    auto mudar = [this, ponto = std::move(ponto), sim] { return lembra_.set_read_only(ponto, sim); };
    co_return co_await base::run_blocking(std::move(mudar));
  }

 private:
  fs::path pasta_local(const std::string& ponto) const {
#ifdef __linux__
    const auto& pastas = pastas_ ? *pastas_ : drive_core::system_known_folders();
    // A mount point for which the library knows no folder falls through and is used as a path
    // itself.
    if (auto pasta = drive_core::linux_mount_folder(ponto, pastas)) return *pasta;
#endif
    return fs::path(ponto);
  }

  // Declared before ambiente_ on purpose: it is built first, while the constructor's argument has
  // not yet been moved from, and destroyed after the environment that points to it.
  RedirectorQueLembra lembra_;
  drive_core::MountEnv ambiente_;
  std::shared_ptr<const drive_core::KnownFolders> pastas_;
};

}  // namespace

// A redirector given in ambiente is kept by reference, so the caller must keep it alive as long as
// the mounter.
std::shared_ptr<Montador> montador_do_sistema(drive_core::MountEnv ambiente,
                                              std::shared_ptr<const drive_core::KnownFolders> pastas) {
  return std::make_shared<MontadorSistema>(std::move(ambiente), std::move(pastas));
}

}  // namespace lexoria::drive
