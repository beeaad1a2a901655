#include "shell/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/unique_fd.hpp"
#include "shell/runtime.hpp"

namespace talvo::shell {

namespace {

// A state file larger than this is not one we wrote.
constexpr size_t max_file_size = 64 * 1024;
// The top band of a window that must be on a monitor: about a title bar.
constexpr double title_band = 32;
// How much of that band must show, across and down (less for smaller windows).
constexpr double min_visible_width = 64;
constexpr double min_visible_height = 16;

constexpr const char* number_keys[] = {"width", "height", "x", "y", "prev_x", "prev_y"};
constexpr const char* flag_keys[] = {"maximized", "visible", "decorated", "fullscreen"};

double* number_field(WindowState& s, int i) {
  double* fields[] = {&s.width, &s.height, &s.x, &s.y, &s.prev_x, &s.prev_y};
  return fields[i];
}
bool* flag_field(WindowState& s, int i) {
  bool* fields[] = {&s.maximized, &s.visible, &s.decorated, &s.fullscreen};
  return fields[i];
}

// Whole numbers are written without a fraction ("800", not "800.0").
nlohmann::ordered_json number_json(double v) {
  if (!std::isfinite(v)) return 0;
  if (v == std::trunc(v) && std::fabs(v) < 9e15) return static_cast<int64_t>(v);
  return v;
}

// Makes the folder and any missing parents, each private to the user;
// folders that exist already are left as they are.
bool make_private_dirs(const std::filesystem::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (dir.has_parent_path() && dir.parent_path() != dir && !make_private_dirs(dir.parent_path())) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// Replaces `target` whole: a reader (or a crash) sees the old file or the new
// one, never a part. The temporary file lives beside the target so that the
// rename stays within one file system.
bool replace_file(const std::filesystem::path& target, std::string_view text) {
  std::filesystem::path dir = target.parent_path();
  if (!make_private_dirs(dir)) return false;
  std::string tmp = (dir / (target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(tmp.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // The rename itself is made durable with the folder.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Only a regular file of ours is read. A link is not followed, and nothing
// else may make start-up wait: a FIFO or a device in the file's place would
// block the open or the read, so the open does not block and anything but a
// regular file of sane size counts as no file.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(max_file_size)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || out.size() + static_cast<size_t>(n) > max_file_size) {
      ::close(fd);
      if (n == 0) return out;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool window_state_valid(const WindowState& s) {
  WindowState copy = s;
  for (int i = 0; i < 6; ++i) {
    double v = *number_field(copy, i);
    if (!std::isfinite(v) || std::fabs(v) > window_state_max_coordinate) return false;
  }
  return s.width >= 0 && s.height >= 0;
}

std::string serialize_window_states(const std::map<std::string, WindowState>& states) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  for (const auto& [label, state] : states) {
    WindowState s = state;
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    for (int i = 0; i < 6; ++i) entry[number_keys[i]] = number_json(*number_field(s, i));
    for (int i = 0; i < 4; ++i) entry[flag_keys[i]] = *flag_field(s, i);
    root[label] = std::move(entry);
  }
  // Labels are the shell's own; bytes that are not UTF-8 are replaced
  // rather than failing the whole file.
  return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::map<std::string, WindowState>> parse_window_states(std::string_view text) {
  nlohmann::json root = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  std::map<std::string, WindowState> out;
  for (const auto& [label, entry] : root.items()) {
    if (!entry.is_object()) return std::nullopt;
    WindowState s;
    for (int i = 0; i < 6; ++i) {
      auto it = entry.find(number_keys[i]);
      if (it == entry.end() || !it->is_number()) return std::nullopt;
      *number_field(s, i) = it->get<double>();
    }
    for (int i = 0; i < 4; ++i) {
      auto it = entry.find(flag_keys[i]);
      if (it == entry.end() || !it->is_boolean()) return std::nullopt;
      *flag_field(s, i) = it->get<bool>();
    }
    if (!window_state_valid(s)) return std::nullopt;
    out.emplace(label, s);
  }
  return out;
}

WindowState fit_size_to_work_areas(const WindowState& s, const std::vector<MonitorRect>& work_areas,
                                   const FitRules& rules) {
  // A frame of no sense (negative, not a number) counts as none.
  const double frame_width = std::max(0.0, rules.frame_width);
  const double frame_height = std::max(0.0, rules.frame_height);
  const MonitorRect* largest = nullptr;
  for (const MonitorRect& m : work_areas) {
    if (!(m.width > 0) || !(m.height > 0)) continue;
    if (s.width + frame_width <= m.width && s.height + frame_height <= m.height) return s;
    if (!largest || m.width * m.height > largest->width * largest->height) largest = &m;
  }
  if (!largest) return s;
  WindowState fitted = s;
  fitted.width = std::min(s.width, std::max(largest->width - frame_width, rules.min_width));
  fitted.height = std::min(s.height, std::max(largest->height - frame_height, rules.min_height));
  return fitted;
}

WindowState settled_geometry(const WindowState& kept, double width, double height,
                             std::optional<WindowPoint> position) {
  WindowState s = kept;
  s.width = width;
  s.height = height;
  if (position && (position->x != kept.x || position->y != kept.y)) {
    s.prev_x = kept.x;
    s.prev_y = kept.y;
    s.x = position->x;
    s.y = position->y;
  }
  return s;
}

bool position_on_monitors(const WindowState& s, const std::vector<MonitorRect>& monitors) {
  if (!window_state_valid(s) || s.width <= 0 || s.height <= 0) return false;
  const double band = std::min(s.height, title_band);
  const double need_w = std::min(s.width, min_visible_width);
  const double need_h = std::min(band, min_visible_height);
  for (const MonitorRect& m : monitors) {
    if (!(m.width > 0) || !(m.height > 0)) continue;
    double across = std::min(s.x + s.width, m.x + m.width) - std::max(s.x, m.x);
    double down = std::min(s.y + band, m.y + m.height) - std::max(s.y, m.y);
    if (across >= need_w && down >= need_h) return true;
  }
  return false;
}

WindowStatePlugin::~WindowStatePlugin() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return loaded_ && !writing_; });
}

Status WindowStatePlugin::setup(const AppHandle& app) {
  auto dir = app.config_dir();
  // Without a configuration folder nothing is kept between runs.
  if (!dir) return {};
  std::lock_guard lk(mu_);
  path_ = *dir / file_name;
  loaded_ = false;
  Runtime::shared().post_blocking([this] { load(); });
  // A window that reported its state before now is written once the file is read.
  if (generation_ != written_ && !writing_) {
    writing_ = true;
    Runtime::shared().post_blocking([this] { write_pending(); });
  }
  return {};
}

void WindowStatePlugin::load() {
  std::filesystem::path path;
  {
    std::lock_guard lk(mu_);
    path = *path_;
  }
  make_private_dirs(path.parent_path());
  std::map<std::string, WindowState> from_file;
  // A missing or damaged file means no saved state; the next save replaces it.
  if (auto text = read_file(path))
    if (auto parsed = parse_window_states(*text)) from_file = std::move(*parsed);
  {
    std::lock_guard lk(mu_);
    // A window that already reported its state keeps the newer one.
    for (auto& [label, state] : from_file) states_.emplace(label, state);
    loaded_ = true;
    // Notified under the lock: a waiting destructor may free the plug-in
    // as soon as the lock is released.
    cv_.notify_all();
  }
}

void WindowStatePlugin::on_exit() { flush(); }

std::optional<WindowState> WindowStatePlugin::saved(std::string_view label) const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return loaded_; });
  auto it = states_.find(std::string(label));
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void WindowStatePlugin::update(std::string_view label, const WindowState& state) {
  if (!window_state_valid(state)) return;
  std::lock_guard lk(mu_);
  auto [it, inserted] = states_.try_emplace(std::string(label), state);
  if (!inserted) {
    if (it->second == state) return;
    it->second = state;
  }
  ++generation_;
  if (!path_ || writing_) return;
  writing_ = true;
  Runtime::shared().post_blocking([this] { write_pending(); });
}

void WindowStatePlugin::write_pending() {
  std::unique_lock lk(mu_);
  // The file is written only once it was read, so that the states it held
  // for other windows are kept.
  cv_.wait(lk, [&] { return loaded_; });
  // Changes that arrive while a write is under way are collected into the
  // next write: one writer, always the newest states.
  while (written_ != generation_) {
    std::string text = serialize_window_states(states_);
    uint64_t generation = generation_;
    std::filesystem::path path = *path_;
    lk.unlock();
    // A failed write is dropped; the next change tries again.
    replace_file(path, text);
    lk.lock();
    written_ = generation;
  }
  writing_ = false;
  cv_.notify_all();
}

void WindowStatePlugin::flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return loaded_ && !writing_; });
}

std::optional<std::filesystem::path> WindowStatePlugin::path() const {
  std::lock_guard lk(mu_);
  return path_;
}

}  // namespace talvo::shell
