/*
 * Keeps task records either in a bounded map or as one JSON file each, behind the same Get and
 * Save. ResolveStore picks between them from the config, and a store object supplied by the host
 * goes before the setting. Both stores replace a record whole on Save, so the caller must pass the
 * complete task each time.
 */
#include "corvantix/a2a/stores.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "corvantix/tool.h"

namespace corvantix::a2a {

namespace {

// A task file larger than this is no record this server wrote.
constexpr uint64_t kMaxTaskFile = uint64_t{64} << 20;

// These are Go's names for decoded JSON values; integers too are reported as "float64".
std::string jsonTypeName(const base::Json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "float64";
  if (v.is_object()) return "map[string]interface {}";
  if (v.is_array()) return "[]interface {}";
  if (v.is_string()) return "string";
  return "<nil>";
}

}  // namespace

// A limit of 0 is raised to 1, so the task just saved always has room.
InMemoryTaskStore::InMemoryTaskStore(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

base::Result<std::optional<A2ATask>> InMemoryTaskStore::Get(const std::string& id) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::optional<A2ATask>();
  // The copy is made under the lock, so the caller can read it while another thread saves.
  return std::optional<A2ATask>(it->second);
}

base::Error InMemoryTaskStore::Save(const A2ATask& task) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = tasks_.find(task.ID);
  if (it != tasks_.end()) {
    // An update keeps the task's place in order_, so age counts from the first save and each id is
    // queued once.
    it->second = task;
    return {};
  }
  // With limit 2 and tasks a and b held, saving c drops a, whatever its state.
  while (tasks_.size() >= limit_ && !order_.empty()) {
    tasks_.erase(order_.front());
    order_.pop_front();
  }
  tasks_.emplace(task.ID, task);
  order_.push_back(task.ID);
  return {};
}

size_t InMemoryTaskStore::Size() const {
  std::lock_guard<std::mutex> l(mu_);
  return tasks_.size();
}

FileTaskStore::FileTaskStore(std::string dir, base::Env* env) : dir_(std::move(dir)), env_(env) {
  // Not reported here: a folder that cannot be made shows as failing saves.
  if (!dir_.empty()) (void)env_->MkdirAll(dir_, 0755);
}

std::string FileTaskStore::file(const std::string& id) const {
  std::string name = Sanitize(id) + ".json";
  if (dir_.empty()) return name;
  // Adds a slash only where it is missing: "/t" and "/t/" both give "/t/x.json".
  return dir_.back() == '/' ? dir_ + name : dir_ + "/" + name;
}

base::Result<std::optional<A2ATask>> FileTaskStore::Get(const std::string& id) {
  base::Result<std::string> data = env_->ReadFile(file(id), kMaxTaskFile);
  if (!data.ok()) return std::optional<A2ATask>();
  base::Result<A2ATask> t = ParseA2ATask(*data);
  if (!t.ok()) return std::optional<A2ATask>();
  return std::optional<A2ATask>(std::move(*t));
}

base::Error FileTaskStore::Save(const A2ATask& task) {
  return env_->WriteFile(file(task.ID), base::Marshal(A2ATaskToJson(task)), 0600);
}

std::shared_ptr<InMemoryTaskStore> NewInMemoryTaskStore() { return std::make_shared<InMemoryTaskStore>(); }

std::shared_ptr<FileTaskStore> NewFileTaskStore(const std::string& dir) { return std::make_shared<FileTaskStore>(dir); }

base::Result<std::shared_ptr<TaskStore>> ResolveStore(const base::Json& value) {
  if (value.is_null()) return std::shared_ptr<TaskStore>(NewInMemoryTaskStore());
  if (!value.is_string()) {
    return base::Error::New("unknown A2A store type: " + jsonTypeName(value));
  }
  const std::string& s = value.get_ref<const std::string&>();
  if (s.empty() || s == "memory") return std::shared_ptr<TaskStore>(NewInMemoryTaskStore());
  // Whatever follows the five characters of "file:" is the folder: "file:/var/t" gives "/var/t".
  if (s.rfind("file:", 0) == 0) return std::shared_ptr<TaskStore>(NewFileTaskStore(s.substr(5)));
  return base::Error::New("unknown A2A store: " + base::Quote(s) + " (expected \"memory\" or \"file:<dir>\")");
}

base::Result<std::shared_ptr<TaskStore>> ResolveStore(const A2AConfig& cfg) {
  if (cfg.StoreImpl) return cfg.StoreImpl;
  return ResolveStore(cfg.Store);
}

}  // namespace corvantix::a2a
