// The pair "app-state.json" / ".bak" examined and repaired once at start-up, then the shell's
// store opened over the repaired document; and the flush of that store.
#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "app_state/instance.hpp"
#include "app_state/settings_secrets.hpp"
#include "platform/app_data_dir.hpp"
#include "platform/log.hpp"
#include "app_state/store.hpp"

namespace kavi::app_state {

namespace {

std::string repair(const fs::path& folder) {
  fs::path main = folder / kDocumentName;
  fs::path copy = folder / kCopyName;
  AppStateFileState m = classify_app_state_file(main);
  AppStateFileState c = classify_app_state_file(copy);
  bool main_ok = m.kind == AppStateFileState::Object && m.substantive;
  bool copy_ok = c.kind == AppStateFileState::Object && c.substantive;

  if (main_ok && copy_ok) return "app-state.json 完好";
  if (copy_ok) {
    if (auto st = quarantine_corrupt_app_state(main); !st.ok())
      return fmt::format("无法隔离损坏的 app-state.json: {}", st.error());
    if (auto st = write_app_state_file(main, c.value); !st.ok())
      return fmt::format("从 bak 恢复 app-state.json 失败: {}", st.error());
    return "已从 app-state.json.bak 恢复全局配置";
  }
  if (main_ok) {
    if (auto st = write_app_state_file(copy, m.value); !st.ok())
      return fmt::format("刷新 app-state.json.bak 失败: {}", st.error());
    return "已用当前配置刷新 app-state.json.bak";
  }
  if (m.kind == AppStateFileState::Unusable) {
    if (auto st = quarantine_corrupt_app_state(main); !st.ok())
      return fmt::format("隔离损坏的 app-state.json 失败: {}", st.error());
    return "已隔离损坏的 app-state.json，未写入空配置";
  }
  return "app-state.json 不存在或尚无实质配置";
}

}  // namespace

void init_app_state_store() {
  auto dir = platform::app_data_dir();
  if (!dir) {
    log_line("[app-state] could not resolve app_data_dir");
    return;
  }
  if (auto secured = secure_settings_folder(dir.value()); !secured) {
    log_line(fmt::format("[app-state] {}", secured.error()));
    return;
  }
  // What killed programs left is removed only by the program that holds the folder (both programs
  // claim it before they start), never by a second one starting beside it: its copy in progress
  // would vanish under it.
  if (std::size_t removed = clean_temp_work(dir.value()))
    log_line(fmt::format("[app-state] 已清理 {} 个残留的临时文件", removed));
  std::string status;
  // The repair writes the pair too: every other writer waits meanwhile.
  with_write_lock([&] { status = repair(dir.value()); });
  log_line(fmt::format("[app-state] {}", status));
  auto opened = app_state::open_store(dir.value(), kDocumentName);
  if (!opened)
    log_line(fmt::format("[app-state] 打开存储失败: {}", fmt::format("无法打开应用状态存储: {}", opened.error())));
  else
    note_settings_secrets(opened.value()->snapshot());
}

Done flush_app_state_store() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(fmt::format("无法获取 app_data_dir: {}", dir.error()));
  auto opened = app_state::open_store(dir.value(), kDocumentName);
  if (!opened) return fail(fmt::format("无法打开应用状态存储: {}", opened.error()));
  return write_app_state_guarded_from(dir.value(), [&] { return opened.value()->snapshot(); });
}

Done flush_app_state_store_on_exit() {
  auto dir = platform::app_data_dir();
  if (!dir) return fail(fmt::format("无法获取 app_data_dir: {}", dir.error()));
  auto opened = app_state::open_store(dir.value(), kDocumentName);
  if (!opened) return fail(fmt::format("无法打开应用状态存储: {}", opened.error()));
  bool newer_elsewhere = false;
  with_write_lock([&] { newer_elsewhere = document_changed_elsewhere(dir.value() / kDocumentName); });
  if (newer_elsewhere) {
    log_line("[app-state] 设置文件已被另一个程序更新，退出时保留它，不写入本程序载入的设置");
    return done();
  }
  return write_app_state_guarded_from(dir.value(), [&] { return opened.value()->snapshot(); });
}

}  // namespace kavi::app_state
