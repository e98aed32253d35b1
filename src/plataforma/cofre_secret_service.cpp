// The credential store on Linux: the freedesktop Secret Service through
// libsecret, on the session bus.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "src/plataforma/cofre_credenciais.h"

namespace lexoria::plataforma {

namespace {

// Items are matched by these two attributes alone, whatever schema name an
// earlier version or another tool stored them under.
const SecretSchema* esquema() {
  static const SecretSchema e = {
      "br.com.lexoria.helper.Credencial",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The schema is static because callers get a bare pointer to it; the entry with the null name
  // ends its attribute list.
  return &e;
}

struct LiberaErro {
  void operator()(GError* e) const { g_error_free(e); }
};
struct LiberaObjeto {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct LiberaTabela {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct LiberaLista {
  // A search hands over the list and one reference on each item, so both are released here.
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct LiberaValor {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Takes ownership of `erro`. The message is copied into the result before `dono` frees it, and a
// null `erro` is accepted: the fallback text is used and the deleter does not run.
base::Erro erro_glib(std::string_view acao, GError* erro) {
  std::unique_ptr<GError, LiberaErro> dono(erro);
  return base::Erro(fmt::format("Secret Service: {}: {}", acao,
                                erro ? erro->message : "falha desconhecida"));
}

std::unique_ptr<GHashTable, LiberaTabela> atributos(const std::string& servico,
                                                    const std::string& usuario) {
  // The variadic list is name, value, name, value, closed by nullptr. The values are copied into
  // the table, so the strings need not outlive this call.
  return std::unique_ptr<GHashTable, LiberaTabela>(secret_attributes_build(
      esquema(), "service", servico.c_str(), "username", usuario.c_str(), nullptr));
}

// Holds no fields: each operation opens its own connection, looks entries up by the two attributes
// and drops everything on return. Callers on several threads therefore share no state of this
// class.
class CofreSecretService final : public CofreCredenciais {
 public:
  base::Resultado<std::string> ler(std::string_view servico,
                                   std::string_view usuario) override {
    // Without SECRET_SEARCH_ALL the search gives at most one item. SECRET_SEARCH_UNLOCK is left
    // out on purpose of the contract: adding it could raise a prompt.
    auto itens = procurar(std::string(servico), std::string(usuario),
                          SECRET_SEARCH_LOAD_SECRETS);
    if (!itens) return std::unexpected(std::move(itens.error()));
    // A null GList is the empty list, which here means that no entry matched.
    if (!itens->itens) return base::falha("Secret Service: nenhuma credencial", base::TipoErro::not_found);
    auto* item = static_cast<SecretItem*>(itens->itens->data);
    std::unique_ptr<SecretValue, LiberaValor> valor(secret_item_get_secret(item));
    // The search succeeds for a locked item too; only the absent value shows it. The lock state
    // then separates a failure that passes once the user unlocks the keyring from one that does
    // not.
    if (!valor) {
      if (secret_item_get_locked(item))
        return base::falha("Secret Service: o chaveiro está trancado", base::TipoErro::transitorio);
      return base::falha("Secret Service: segredo indisponível");
    }
    gsize tamanho = 0;
    const gchar* bytes = secret_value_get(valor.get(), &tamanho);
    // Built from the explicit length, so a secret with zero bytes inside comes back whole.
    return std::string(bytes, tamanho);
  }

  base::Resultado<void> gravar(std::string_view servico, std::string_view usuario,
                               std::string_view segredo) override {
    // libsecret takes NUL-terminated strings, which a string_view does not promise to be.
    const std::string s(servico), u(usuario);
    // The explicit length keeps embedded zero bytes; a length of -1 would make libsecret measure
    // the text itself.
    std::unique_ptr<SecretValue, LiberaValor> valor(secret_value_new(
        segredo.data(), static_cast<gssize>(segredo.size()), "text/plain"));
    auto attrs = atributos(s, u);
    auto svc = abrir();
    if (!svc) return std::unexpected(std::move(svc.error()));
    // The label is only what keyring managers show to the user; lookups go by the attributes.
    const std::string rotulo = fmt::format("Lexoria Helper ({})", u);
    GError* erro = nullptr;
    // An item in the default collection with the same attributes is updated rather than
    // duplicated, which gives the replacement the interface asks for.
    if (!secret_service_store_sync(svc->get(), esquema(), attrs.get(),
                                   SECRET_COLLECTION_DEFAULT, rotulo.c_str(),
                                   valor.get(), nullptr, &erro)) {
      return std::unexpected(erro_glib("gravação", erro));
    }
    return {};
  }

  base::Resultado<void> apagar(std::string_view servico,
                               std::string_view usuario) override {
    // Deletes every match, since other collections may hold an entry with the same attributes;
    // with only the first one gone, a later read could find another. The secrets are not loaded,
    // as deletion does not need them.
    auto itens = procurar(std::string(servico), std::string(usuario), SECRET_SEARCH_ALL);
    if (!itens) return std::unexpected(std::move(itens.error()));
    // An empty list skips the loop, so removing a missing entry succeeds. A failure stops at that
    // item, with the earlier ones already deleted; calling again continues with those left.
    for (GList* l = itens->itens.get(); l; l = l->next) {
      GError* erro = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &erro))
        return std::unexpected(erro_glib("remoção", erro));
    }
    return {};
  }

 private:
  // A connection of our own rather than libsecret's shared one, so that a
  // keyring restarted while we run is found again on the next call.
  base::Resultado<std::unique_ptr<SecretService, LiberaObjeto>> abrir() const {
    GError* erro = nullptr;
    // The session is opened up front because secrets travel over it in both directions.
    std::unique_ptr<SecretService, LiberaObjeto> svc(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr,
        SECRET_SERVICE_OPEN_SESSION, nullptr, &erro));
    if (!svc) return std::unexpected(erro_glib("conexão", erro));
    return svc;
  }

  // The items keep only a plain pointer to their service: it must outlive them.
  struct Busca {
    std::unique_ptr<SecretService, LiberaObjeto> svc;
    std::unique_ptr<GList, LiberaLista> itens;  // destroyed first
  };

  // Matching items without unlocking anything: a locked item comes back
  // without its secret, and no prompt is ever shown.
  base::Resultado<Busca> procurar(const std::string& servico, const std::string& usuario,
                                  int opcoes) const {
    auto svc = abrir();
    if (!svc) return std::unexpected(std::move(svc.error()));
    auto attrs = atributos(servico, usuario);
    GError* erro = nullptr;
    GList* itens = secret_service_search_sync(
        svc->get(), esquema(), attrs.get(), static_cast<SecretSearchFlags>(opcoes),
        nullptr, &erro);
    // The error decides, not the list: a search without matches also returns null.
    if (erro) return std::unexpected(erro_glib("busca", erro));
    return Busca{std::move(*svc), std::unique_ptr<GList, LiberaLista>(itens)};
  }
};

}  // namespace

std::shared_ptr<CofreCredenciais> cofre_do_sistema() {
  // Created on the first call and kept until the process ends; every caller gets the same object.
  static const auto cofre = std::make_shared<CofreSecretService>();
  return cofre;
}

}  // namespace lexoria::plataforma
