#include "helperd/openvpn_management.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/netaddr.h"

namespace helperd {

using namespace std::chrono_literals;

namespace {

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t comma = s.find(',');
    out.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// OpenVPN's state names: capital letters and underscores.
bool stateName(std::string_view s) {
  return s.size() >= 4 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// "ping N" as a whole option among `list`, split at `sep`.
std::optional<base::Duration> pingOption(std::string_view list, char sep) {
  while (!list.empty()) {
    const std::size_t at = list.find(sep);
    std::string_view opt = list.substr(0, at);
    list = at == std::string_view::npos ? std::string_view{} : list.substr(at + 1);
    while (!opt.empty() && opt.front() == ' ') opt.remove_prefix(1);
    if (opt.substr(0, 5) != "ping ") continue;
    std::string_view value = opt.substr(5);
    value = value.substr(0, value.find_first_of(" '"));
    if (auto n = number(value)) return std::chrono::seconds(*n);
  }
  return std::nullopt;
}

}  // namespace

std::optional<base::Duration> pingFromLog(std::string_view message) {
  if (message.substr(0, 8) == "Timers: ") return pingOption(message.substr(8), ',');
  constexpr std::string_view kPush = "PUSH: Received control message: 'PUSH_REPLY,";
  if (message.substr(0, kPush.size()) == kPush) return pingOption(message.substr(kPush.size()), ',');
  return std::nullopt;
}

bool plainDomainName(std::string_view s) {
  if (s.empty() || s.size() > 253 || s.front() == '.' || s.front() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

std::optional<std::vector<std::string>> dnsFromLog(std::string_view message) {
  constexpr std::string_view kPush = "PUSH: Received control message: 'PUSH_REPLY,";
  if (message.substr(0, kPush.size()) != kPush) return std::nullopt;
  std::string_view list = message.substr(kPush.size());
  list = list.substr(0, list.find('\''));
  std::vector<std::string> servers, domains;
  auto add = [](std::vector<std::string>& to, std::string_view v) {
    if (std::find(to.begin(), to.end(), v) == to.end()) to.emplace_back(v);
  };
  for (std::string_view opt : fields(list)) {
    while (!opt.empty() && opt.front() == ' ') opt.remove_prefix(1);
    constexpr std::string_view kOption = "dhcp-option ";
    if (opt.substr(0, kOption.size()) != kOption) continue;
    opt.remove_prefix(kOption.size());
    const std::size_t blank = opt.find(' ');
    if (blank == std::string_view::npos) continue;
    const std::string_view kind = opt.substr(0, blank);
    const std::string_view value = opt.substr(blank + 1);
    if (kind == "DNS" || kind == "DNS6") {
      if (base::parseIPAddr(value)) add(servers, value);
    } else if (kind == "DOMAIN" || kind == "DOMAIN-SEARCH") {
      if (plainDomainName(value)) add(domains, value);
    }
  }
  servers.insert(servers.end(), domains.begin(), domains.end());
  return servers;
}

base::Duration OpenVPNWatch::silenceLimit(base::Duration ping) {
  return ping + std::max<base::Duration>(4s, ping / 4);
}

void OpenVPNWatch::onLine(std::string_view line, base::SteadyTime now) {
  auto setState = [&](std::string_view name) {
    // Whatever came before belongs to the connection that ended: the wait
    // for the server's traffic starts with this one, and its byte count
    // (OpenVPN counts anew after a restart) is taken afresh.
    if (name == "CONNECTED" && state_ != "CONNECTED") {
      lastIn_ = now;
      counted_ = false;
      streaming_ = false;
      ++connections_;
    }
    state_ = std::string(name);
  };
  auto log = [&](std::string_view message) {
    if (auto p = pingFromLog(message)) ping_ = *p;
    if (auto d = dnsFromLog(message)) dns_ = std::move(*d);
  };
  if (line.substr(0, 7) == ">STATE:") {
    const auto f = fields(line.substr(7));
    if (f.size() >= 2 && stateName(f[1])) setState(f[1]);
    return;
  }
  // The count OpenVPN sends every second, and the same count in its status
  // (asked for as a connection begins). Only a change from a count taken
  // in this connection shows when something came: a first count may hold
  // bytes from any time since.
  auto count = [&](std::string_view text) {
    const auto in = number(text);
    if (!in) return;
    if (counted_ && *in != bytesIn_) lastIn_ = now;
    counted_ = true;
    bytesIn_ = *in;
  };
  if (line.substr(0, 11) == ">BYTECOUNT:") {
    count(fields(line.substr(11))[0]);
    streaming_ = true;
    return;
  }
  constexpr std::string_view kStatusRead = "TCP/UDP read bytes,";
  if (line.substr(0, kStatusRead.size()) == kStatusRead) {
    count(line.substr(kStatusRead.size()));
    return;
  }
  if (line.substr(0, 5) == ">LOG:") line.remove_prefix(5);
  if (line.empty() || line.front() == '>') return;
  // Plain lines answer "state" (TIME,STATE,...) or "log" (TIME,FLAGS,MESSAGE).
  const std::size_t first = line.find(',');
  if (first == std::string_view::npos || !digits(line.substr(0, first))) return;
  const std::string_view rest = line.substr(first + 1);
  const std::size_t second = rest.find(',');
  const std::string_view middle = rest.substr(0, second);
  if (stateName(middle)) {
    setState(middle);
  } else if (second != std::string_view::npos) {
    log(rest.substr(second + 1));
  }
}

OpenVPNWatch::Verdict OpenVPNWatch::verdict(base::SteadyTime now) const {
  Verdict v;
  v.state = state_;
  if (state_ != "CONNECTED") return v;
  v.silentFor = now - lastIn_;
  v.up = ping_.count() <= 0 || v.silentFor <= silenceLimit(ping_);
  return v;
}

OpenVPNManagement::OpenVPNManagement(ManagementAddress addr, ManagementDialer dial, const base::Clock* clock)
    : addr_(std::move(addr)), dial_(std::move(dial)), clock_(clock) {
  thread_ = std::thread([this] { run(); });
}

OpenVPNManagement::~OpenVPNManagement() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (conn_) conn_->shutdown();
  }
  changed_.notify_all();
  thread_.join();
}

std::vector<std::string> OpenVPNManagement::pushedDNS() const {
  std::lock_guard lock(mu_);
  return watch_.pushedDNS();
}

OpenVPNWatch::Verdict OpenVPNManagement::verdict() const {
  std::lock_guard lock(mu_);
  // A connection that ended is an OpenVPN that exited.
  if (ended_) return {};
  return watch_.verdict(clock_->steadyNow());
}

void OpenVPNManagement::refresh() {
  std::lock_guard lock(mu_);
  if (connected_ && conn_ && watch_.verdict(clock_->steadyNow()).state == "CONNECTED" && !watch_.streaming()) {
    (void)conn_->write("status 2\n");
  }
}

bool OpenVPNManagement::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

base::Result<void> OpenVPNManagement::command(std::string_view line) {
  std::lock_guard lock(mu_);
  if (!connected_ || !conn_) return base::fail("OpenVPN's management interface is not connected");
  return conn_->write(std::string(line) + "\n");
}

void OpenVPNManagement::waitState(base::Duration limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return ended_ || !watch_.verdict(clock_->steadyNow()).state.empty(); });
}

bool OpenVPNManagement::waitUp(base::Duration limit, const std::function<bool()>& cancelled) {
  const base::SteadyTime end = base::addSaturated(clock_->steadyNow(), limit);
  std::unique_lock lock(mu_);
  for (;;) {
    const base::SteadyTime now = clock_->steadyNow();
    if (ended_) return false;
    if (watch_.verdict(now).up) return true;
    if (now >= end || (cancelled && cancelled())) return false;
    changed_.wait_for(lock, 100ms);
  }
}

void OpenVPNManagement::run() {
  // OpenVPN opens its management socket as it starts: give it a moment.
  const base::SteadyTime giveUp = clock_->steadyNow() + 10s;
  std::unique_ptr<ManagementConn> conn;
  for (;;) {
    auto dialed = dial_(addr_);
    std::unique_lock lock(mu_);
    if (stopping_) break;
    if (dialed) {
      conn = std::move(*dialed);
      break;
    }
    if (clock_->steadyNow() >= giveUp) break;
    changed_.wait_for(lock, 100ms);
  }
  {
    std::lock_guard lock(mu_);
    if (!conn || stopping_) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    conn_ = std::move(conn);
  }
  ManagementConn* c = conn_.get();
  const bool login = !addr_.password.empty();
  auto subscribe = [&] {
    // The log (for what the server pushed: its ping period, its DNS
    // servers), the current state, its changes as they come and the bytes
    // from the server every second. The log comes first: OpenVPN logs the
    // push before it is connected, so the push is read before the state
    // that says so even when the connection is made while these requests
    // are on their way.
    std::lock_guard lock(mu_);
    connected_ = true;
    (void)c->write("log on all\nstate on\nbytecount 1\nstate\nstatus 2\n");
  };
  if (!login) subscribe();
  bool loggedIn = !login;
  std::string buf;
  char chunk[4096];
  for (;;) {
    auto n = c->read(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    if (!loggedIn) {
      // The prompt ends without a line break.
      if (const std::size_t at = buf.find("ENTER PASSWORD:"); at != std::string::npos) {
        buf.erase(0, at + 15);
        (void)c->write(addr_.password + "\n");
      }
      const std::size_t ok = buf.find("SUCCESS: password is correct");
      if (ok == std::string::npos) {
        if (buf.find("ERROR: bad password") != std::string::npos) break;
        continue;
      }
      buf.erase(0, buf.find('\n', ok) == std::string::npos ? buf.size() : buf.find('\n', ok) + 1);
      loggedIn = true;
      subscribe();
    }
    std::lock_guard lock(mu_);
    const base::SteadyTime now = clock_->steadyNow();
    const int connectionsBefore = watch_.connections();
    for (std::size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
      std::string_view line(buf.data(), nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      watch_.onLine(line, now);
      buf.erase(0, nl + 1);
    }
    // A connection began: its byte count now, the start of its silence.
    if (watch_.connections() != connectionsBefore) (void)c->write("status 2\n");
    changed_.notify_all();
  }
  std::lock_guard lock(mu_);
  connected_ = false;
  ended_ = true;
  changed_.notify_all();
}

}  // namespace helperd
