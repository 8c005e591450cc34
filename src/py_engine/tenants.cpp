// TenantManager: one database file per tenant under one base directory, handed out as ordinary
// VelmoraDB objects.
//
// A tenant id is used as a file name, so only plain names are accepted: [A-Za-z0-9._-]{1,128},
// no leading dot, no "..", no reserved device name, and the resolved path must stay inside the
// base directory. Every refusal is a ValueError raised before any file is touched.
//
// One engine per open tenant: two `get` calls for the same tenant share the engine the first
// opened (while any object from it is alive), so each sees the other's writes through one set
// of caches and indexes instead of two engines on one file drifting apart. A `get` whose
// registration (key or dimension) differs from the one the open engine was opened with is
// refused rather than silently served by the other engine.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/blake3.hpp"
#include "engine/open/open.hpp"
#include "py_engine/engine_object.hpp"
#include "py_engine/py_errors.hpp"

namespace velmoradb::py {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCls = "TenantManager";

struct TenantConfig {
  std::optional<std::vector<std::uint8_t>> encryption_key;
  std::optional<std::uint64_t> embedding_dim;
};

struct OpenTenant {
  std::weak_ptr<EngineShare> share;
  std::optional<Blake3Digest> key_digest;  // BLAKE3 of the key; the key itself is not kept here
  std::uint64_t dim = 0;
};

struct TenantManager {
  std::string base_dir;
  std::map<std::string, TenantConfig> tenants;
  std::uint64_t embedding_dim = 384;
  std::map<std::string, OpenTenant> open;

  ~TenantManager() {
    for (auto& [id, cfg] : tenants)
      if (cfg.encryption_key) std::fill(cfg.encryption_key->begin(), cfg.encryption_key->end(), 0);
  }
};

struct TmObject : ObjBase {
  TenantManager* native;
};

TenantManager& tm_of(PyObject* self) { return *reinterpret_cast<TmObject*>(self)->native; }

bool reserved_device_name(std::string_view id) {
  std::string stem(id.substr(0, id.find('.')));
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  static constexpr std::string_view kNames[] = {"CON", "PRN", "AUX", "NUL"};
  for (std::string_view n : kNames)
    if (stem == n) return true;
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9')
    return true;
  return false;
}

// Empty when the id is acceptable, else the reason.
std::string tenant_id_fault(std::string_view id) {
  if (id.empty() || id.size() > 128) return "it must be 1 to 128 characters long";
  for (char c : id) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (!ok) return "only letters, digits, '.', '_' and '-' are allowed";
  }
  if (id.front() == '.') return "it must not begin with '.'";
  if (id.find("..") != std::string_view::npos) return "it must not contain '..'";
  if (reserved_device_name(id)) return "it is a reserved device name";
  return {};
}

bool check_tenant_id(const TenantManager& tm, const std::string& id, fs::path& path_out) {
  std::string fault = tenant_id_fault(id);
  if (fault.empty()) {
    std::error_code ec;
    const fs::path base = fs::weakly_canonical(fs::path(tm.base_dir), ec);
    const fs::path target = fs::weakly_canonical(fs::path(tm.base_dir) / (id + ".db"), ec);
    if (ec || target.parent_path() != base) fault = "its path would leave the base directory";
    path_out = fs::path(tm.base_dir) / (id + ".db");
  }
  if (!fault.empty()) {
    raise(PyExc_ValueError, fmt::format("invalid tenant id '{}': {}", id, fault));
    return false;
  }
  return true;
}

PyObject* tm_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&]() -> PyObject* {
    static const ParamSpec& spec = params_of(kCls, kCls);
    Args a(spec);
    if (!match_tuple(a, args, kwargs)) return nullptr;
    auto tm = std::make_unique<TenantManager>();
    if (!to_path(a, 0, tm->base_dir)) return nullptr;
    if (a[1] != nullptr && !to_embedding_dim(a, 1, tm->embedding_dim)) return nullptr;
    std::error_code ec;
    fs::create_directories(fs::path(tm->base_dir), ec);
    if (!ec && !fs::is_directory(fs::path(tm->base_dir), ec))
      ec = std::make_error_code(std::errc::not_a_directory);
    if (ec) return raise(PyExc_OSError, "failed to create tenant base dir: " + ec.message());
    PyObject* self = alloc_object(type);
    if (self == nullptr) return nullptr;
    reinterpret_cast<TmObject*>(self)->native = tm.release();
    mark_store_holder(self);  // its open tenants are the parent's engines after a fork
    return self;
  });
}

void tm_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<TmObject*>(self);
  delete obj->native;
  obj->native = nullptr;
  free_object(self);
}

PyObject* register_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  TenantConfig cfg;
  if (a.opt(1) != nullptr) {
    std::vector<std::uint8_t> key;
    if (!to_byte_vec(a, 1, key)) return nullptr;
    if (key.size() != 32) {
      std::fill(key.begin(), key.end(), 0);
      return raise(PyExc_ValueError, "encryption_key must be exactly 32 bytes");
    }
    cfg.encryption_key = std::move(key);
  }
  if (a.opt(2) != nullptr) {
    std::uint64_t dim = 0;
    if (!to_embedding_dim(a, 2, dim)) {
      if (cfg.encryption_key) std::fill(cfg.encryption_key->begin(), cfg.encryption_key->end(), 0);
      return nullptr;
    }
    cfg.embedding_dim = dim;
  }
  TenantManager& tm = tm_of(self);
  auto it = tm.tenants.find(id);
  if (it != tm.tenants.end() && it->second.encryption_key)
    std::fill(it->second.encryption_key->begin(), it->second.encryption_key->end(), 0);
  tm.tenants[id] = std::move(cfg);
  Py_RETURN_NONE;
}

PyObject* get_body(PyObject* self, Args& a) {
  std::string id;
  if (!to_string(a, 0, id)) return nullptr;
  PyObject* embedder = a.opt(1);
  TenantManager& tm = tm_of(self);
  fs::path path;
  if (!check_tenant_id(tm, id, path)) return nullptr;

  const TenantConfig* cfg = nullptr;
  if (auto it = tm.tenants.find(id); it != tm.tenants.end()) cfg = &it->second;
  const std::uint64_t dim = cfg != nullptr && cfg->embedding_dim ? *cfg->embedding_dim : tm.embedding_dim;
  std::optional<Blake3Digest> key_digest;
  if (cfg != nullptr && cfg->encryption_key) key_digest = blake3(ByteView(*cfg->encryption_key));

  ShareRef share;
  if (auto it = tm.open.find(id); it != tm.open.end()) {
    share = it->second.share.lock();
    if (share && (it->second.dim != dim || it->second.key_digest != key_digest))
      return raise(PyExc_ValueError,
                   fmt::format("tenant '{}' is open with another registration (encryption key or embedding "
                               "dimension); close its VelmoraDB objects before opening it differently",
                               id));
  }
  if (!share) {
    Result<EngineRef> opened = key_digest ? open_engine_encrypted(path.string(), static_cast<std::size_t>(dim),
                                                                  std::span<const std::uint8_t, 32>(
                                                                      cfg->encryption_key->data(), 32))
                                          : open_engine(path.string(), static_cast<std::size_t>(dim));
    if (!opened) return raise_engine_error(opened.error());
    share = share_of(std::move(*opened));
    tm.open[id] = OpenTenant{share, key_digest, dim};
  }
  if (embedder != nullptr && !verify_embedder_identity(share->engine.get(), embedder, false)) return nullptr;
  return wrap_velmoradb(PyVelmoraDB::from_engine(std::move(share), embedder));
}

PyObject* discovered_body(PyObject* self, Args&) {
  TenantManager& tm = tm_of(self);
  std::error_code ec;
  fs::directory_iterator it(fs::path(tm.base_dir), ec);
  if (ec) return raise(PyExc_OSError, "failed to read tenant dir: " + ec.message());
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return raise(PyExc_OSError, "failed to read dir entry: " + ec.message());
    std::string name = it->path().filename().string();
    if (!name.ends_with(".db")) continue;
    name.resize(name.size() - 3);  // one ".db", the one `get` adds
    if (!tenant_id_fault(name).empty()) continue;
    ids.push_back(std::move(name));
  }
  if (ec) return raise(PyExc_OSError, "failed to read dir entry: " + ec.message());
  std::sort(ids.begin(), ids.end());
  return py_str_list(ids);
}

constexpr Binding kRegister{kCls, "register_tenant", register_body};
constexpr Binding kGet{kCls, "get", get_body};
constexpr Binding kDiscovered{kCls, "discovered_tenants", discovered_body};

const MethodEntry kMethods[] = {
    {"register_tenant", reinterpret_cast<void*>(&method_entry<kRegister>)},
    {"get", reinterpret_cast<void*>(&method_entry<kGet>)},
    {"discovered_tenants", reinterpret_cast<void*>(&noargs_entry<kDiscovered>)},
};

PyTypeObject* g_type = nullptr;

}  // namespace

PyTypeObject* tenant_manager_type() {
  if (g_type != nullptr) return g_type;
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&tm_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&tm_dealloc)},
      {Py_tp_doc, const_cast<char*>(docstring_of(*find_row(kCls, kCls)))},
      {Py_tp_methods, build_methods(kCls, kMethods)},
      {0, nullptr},
  };
  g_type = make_type(kCls, sizeof(TmObject), Py_TPFLAGS_DEFAULT, slots);
  return g_type;
}

}  // namespace velmoradb::py
