/*
 * Refreshes the per-service provider baselines in the configuration from live Nacos data on a
 * background thread and reports the outcome to the notification interface.
 * StartNacosStandardConfUpdate queues the store slot and starts DrainTasks on a detached thread
 * only when none is draining. DrainTasks then runs AsyncBUpdateNacosStandardConf for each queued
 * slot in turn. That task backs up the store, sleeps, reloads the file into the slot, rebaselines
 * each service through Modifyonserviceconf, writes the file back and calls Notify.
 */
#include "methods/serviceproducer/baseline.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "common/http_client.h"
#include "common/json_writer.h"
#include "common/log.h"
#include "common/urlenc.h"
#include "methods/serviceproducer/confstore.h"
#include "methods/serviceproducer/nacos.h"

namespace opsgate {

namespace {

constexpr char kSuccessText[] = "nacos基线配置更新反馈:alarmnacos生产者监控备份old配置成功,更新配置文件成功";
constexpr char kBackupFailedText[] =
    "nacos基线配置更新反馈:alarnacos生产者备份old配置失败,更新配置文件失败,配置文件不变";
constexpr char kReloadFailedText[] = "nacos基线配置更新反馈:重新读取配置文件失败,更新配置文件失败,配置文件不变";
constexpr char kWriteBackFailedText[] =
    "nacos基线配置更新反馈:alarmnacos生产者监控备份old配置成功,更新配置文件失败";

// Longest wait that the clock's nanosecond count can hold (about 285 years).
constexpr int64_t kLongestDelaySeconds = 9'000'000'000;

// Sends the result text to the notification interface; its answer is not
// examined.
void Notify(const Configer& config, const std::string& result) {
  HttpClientRequest request;
  request.method = "GET";
  // The result text is percent-encoded and appended directly to the configured interface address.
  request.url = config.ReadText("global.rukalarminterface") + QueryEscape(result);
  if (!HttpUrlParses(request.url)) {
    LogLine("配组告警连接失败。无法得到nacos配置更新状态,请检查。");
    return;
  }
  LogLine("开始发送更新消息到群组");
  if (!HttpExchange(request).ok()) {
    LogLine("调用告警连接失败。无法得到nacos配置更新状态,请检查。");
    return;
  }
  LogLine("发送成功。");
}

struct TaskQueue {
  std::mutex mu;
  std::deque<StoreSlot*> pending;
  bool draining = false;
};

TaskQueue& Tasks() {
  static TaskQueue* tasks = new TaskQueue;  // outlives every detached task
  return *tasks;
}

void RunTask(StoreSlot& slot) {
  // An exception escaping a detached thread would end the process, so it is logged and draining
  // continues.
  try {
    AsyncBUpdateNacosStandardConf(slot);
  } catch (const std::exception& ex) {
    LogLine("nacos baseline update ended abnormally:", ex.what());
  }
}

// Runs the queued tasks one after another until none is left.
void DrainTasks() {
  TaskQueue& tasks = Tasks();
  while (true) {
    StoreSlot* slot = nullptr;
    {
      std::lock_guard<std::mutex> lock(tasks.mu);
      if (tasks.pending.empty()) {
        // draining is cleared under the same lock as the empty check. A concurrent start call
        // therefore either sees it set, and its slot is taken by this loop, or sees it clear and
        // starts a new thread.
        tasks.draining = false;
        return;
      }
      slot = tasks.pending.front();
      tasks.pending.pop_front();
    }
    // The task runs outside the lock so further calls can queue while it sleeps.
    RunTask(*slot);
  }
}

}  // namespace

std::string MapToJson(const std::map<std::string, std::string>& table) {
  JsonWriter writer;
  writer.BeginObject();
  for (const auto& [name, text] : table) writer.Key(name).String(text);
  writer.EndObject();
  return writer.Take();
}

void Writebackserviceconf(const std::string& servicename, const std::string& text, Configer& config) {
  config.SetOverride(servicename + ".serviceList", text);
}

Error Modifyonserviceconf(const std::string& servicename, Configer& config) {
  ProducerQuery query = QueryServiceproducers(config, servicename);
  if (query.error) return query.error;
  std::map<std::string, std::string> table;
  for (const ProducerEntry& entry : query.producers.ServiceList) {
    table[entry.Name] = std::to_string(entry.HealthyInstanceCount);
  }
  Writebackserviceconf(servicename, MapToJson(table), config);
  return std::nullopt;
}

void AsyncBUpdateNacosStandardConf(StoreSlot& configaddr) {
  std::shared_ptr<Configer> old_store = configaddr.load();
  // The backup is taken before the delay, from the store as it stood when the task began.
  Error backup_error = Backproduceconf(*old_store);

  LogLine("back old standard config.ini, sleep " + old_store->ReadText("global.delayupdateseconds") + "s");
  int64_t delay = old_store->ReadInt("global.delayupdateseconds");
  // A zero or negative delay skips the sleep.
  if (delay > 0) std::this_thread::sleep_for(std::chrono::seconds(std::min(delay, kLongestDelaySeconds)));
  LogLine("stop sleep,bengin update config.ini");

  std::string result;
  if (backup_error) {
    result = *backup_error + " " + kBackupFailedText;
  } else {
    LogLine("Reread the configuration file");
    Error load_error;
    std::shared_ptr<Configer> fresh = CreateNewconfiger("./conf/", "config", "ini", &load_error);
    if (load_error) {
      // Writing back what little was loaded would replace the file: the slot
      // and the file stay as they are.
      result = *load_error + " " + kReloadFailedText;
    } else {
      configaddr.store(fresh);
      std::shared_ptr<Configer> current = configaddr.load();
      for (const std::string& servicename : current->ReadWords("global.servicelist")) {
        // A failed query is ignored here; that service keeps the baseline it has in the freshly
        // loaded file.
        Modifyonserviceconf(servicename, *current);
      }
      if (Error write_error = current->WriteBack()) {
        result = *write_error + " " + kWriteBackFailedText;
      } else {
        result = kSuccessText;
      }
    }
  }

  LogLine("执行状态：", result);
  // On success this is the fresh store; after a backup or reload failure, this task has not
  // changed the slot.
  Notify(*configaddr.load(), result);
}

void StartNacosStandardConfUpdate(StoreSlot& configaddr) {
  TaskQueue& tasks = Tasks();
  std::lock_guard<std::mutex> lock(tasks.mu);
  tasks.pending.push_back(&configaddr);
  if (tasks.draining) return;
  try {
    std::thread(DrainTasks).detach();
  } catch (...) {
    // If the thread cannot start, the slot is removed again and draining stays false, so a later
    // call tries again.
    tasks.pending.pop_back();
    throw;
  }
  // Set while still holding the lock, so the new thread cannot inspect the queue before the flag
  // is on.
  tasks.draining = true;
}

}  // namespace opsgate
