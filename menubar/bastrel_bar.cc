/*
 * Keeps the status display fresh with a self-renewing chain of detached threads: poll starts a
 * check, the check posts its texts to the toolkit and arms a timer, and the timer's thread turns
 * into the next check. These threads use the bar through `this`, so each is counted in in_flight
 * before it starts, and the destructor blocks until the count is back to zero. Probe failures
 * become "stopped" or "unreachable" instead of ending the program.
 */
#include "menubar/bastrel_bar.h"

#include <cstdlib>
#include <thread>

#include "base/mutex.h"
#include "base/pyjson.h"
#include "platform/http.h"

namespace bastrel::menubar {

// What the background threads share with the bar. The bar's destructor
// waits until none of them is left (in_flight == 0).
struct BastrelBar::Shared {
  base::Mutex mu;
  // Both pending timers and the destructor wait here, so wake-ups use notify_all; notify_one could
  // wake just the wrong waiter.
  std::condition_variable cv;
  bool stopping GUARDED_BY(mu) = false;
  int in_flight GUARDED_BY(mu) = 0;
  // Number of the newest timer. If timer 3 is waiting when a restart's check arms timer 4, timer 3
  // sees 4 != 3 and ends without a check.
  unsigned long timer_generation GUARDED_BY(mu) = 0;
};

Display display_for(bool agent_running, bool server_healthy) {
  Display d;
  if (agent_running && server_healthy) {
    d.title = "\xF0\x9F\x9F\xA2 Bastrel";  // 🟢
  } else if (agent_running) {
    d.title = "\xF0\x9F\x9F\xA1 Bastrel";  // 🟡
  } else {
    d.title = "\xF0\x9F\x94\xB4 Bastrel";  // 🔴
  }
  d.agent_line = agent_running ? "Agent:  running \xE2\x9C\x93" : "Agent:  stopped \xE2\x9C\x97";
  d.server_line =
      server_healthy ? "Server: connected \xE2\x9C\x93" : "Server: unreachable \xE2\x9C\x97";
  return d;
}

bool server_healthy(const std::string& health_url) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = health_url;
  request.headers.emplace_back("User-Agent", std::string(USER_AGENT));
  request.timeout = std::chrono::seconds(5);
  const platform::HttpResponse response = platform::http_request(request);
  if (!response.transport_ok() || response.status != 200) return false;
  return health_reply_ok(response.body);
}

bool health_reply_ok(std::string_view body) {
  try {
    const base::Json reply = base::parse_json(body);
    if (!reply.is_object()) return false;
    auto it = reply.find("status");
    return it != reply.end() && it->is_string() && it->get<std::string>() == "ok";
  } catch (const std::exception&) {
    return false;
  }
}

std::string base_url() {
  const char* env = std::getenv("LUMBREL_BASE_URL");
  // A variable that is set but empty counts as unset.
  std::string url = (env && *env) ? env : BASTREL_SERVER_URL;
  return url;
}

BastrelBar::BastrelBar(MenuBarToolkit& toolkit, std::shared_ptr<ServiceManager> services,
                       Options options)
    : toolkit_(toolkit),
      services_(std::move(services)),
      options_(std::move(options)),
      shared_(std::make_unique<Shared>()) {
  toolkit_.set_title(std::string(TITLE_STARTING));
  std::vector<MenuEntry> menu;
  // The two status lines must stay at positions 0 and 1, since check addresses them through
  // kAgentItem and kServerItem.
  menu.push_back(MenuEntry::item(std::string(AGENT_CHECKING)));
  menu.push_back(MenuEntry::item(std::string(SERVER_CHECKING)));
  menu.push_back(MenuEntry::divider());
  menu.push_back(MenuEntry::item(std::string(OPEN_DASHBOARD), [this] { open_dashboard(); }));
  menu.push_back(MenuEntry::divider());
  menu.push_back(MenuEntry::item(std::string(RESTART_AGENT), [this] { restart_agent(); }));
  toolkit_.set_menu(std::move(menu));
  poll();
}

BastrelBar::~BastrelBar() {
  base::MutexLock lock(shared_->mu);
  // Set under the same mutex that poll and arm_timer hold while they test it and count a new
  // thread, so nothing can be added once the wait below sees zero.
  shared_->stopping = true;
  shared_->cv.notify_all();
  lock.wait(shared_->cv, [this]() REQUIRES(shared_->mu) { return shared_->in_flight == 0; });
}

void BastrelBar::poll() {
  {
    base::MutexLock lock(shared_->mu);
    if (shared_->stopping) return;
    ++shared_->in_flight;
  }
  launch_check();
}

// Runs one check on a thread of its own; the caller has counted it in flight.
void BastrelBar::launch_check() {
  // Detached: a check never keeps the program alive when it quits.
  std::thread([this] {
    // An exception leaving a thread's function would end the whole program.
    try {
      check();
    } catch (...) {
      // A check that fails shows nothing new.
    }
    base::MutexLock lock(shared_->mu);
    --shared_->in_flight;
    // Notified with the lock still held: the destructor cannot get past its wait and free cv while
    // this call is using it.
    shared_->cv.notify_all();
  }).detach();
}

void BastrelBar::check() {
  const bool agent = agent_running();
  const bool server = server_ok();
  Display d = display_for(agent, server);
  // The task holds the texts by value and the toolkit by reference, not `this`, so it may run
  // after the bar is gone but not after the toolkit is.
  toolkit_.post([&toolkit = toolkit_, d = std::move(d)] {
    toolkit.set_title(d.title);
    toolkit.set_item_text(kAgentItem, d.agent_line);
    toolkit.set_item_text(kServerItem, d.server_line);
  });
  // Armed after the probes, so the interval runs from the end of a check: with 15 s and a 2 s
  // check, checks start about 17 s apart.
  arm_timer();
}

void BastrelBar::arm_timer() {
  unsigned long generation;
  {
    base::MutexLock lock(shared_->mu);
    if (shared_->stopping) return;
    generation = ++shared_->timer_generation;
    ++shared_->in_flight;
  }
  // The timer this one replaces ends now rather than at its deadline.
  shared_->cv.notify_all();
  std::thread([this, generation] {
    {
      base::MutexLock lock(shared_->mu);
      lock.wait_for(shared_->cv, options_.poll_interval, [&]() REQUIRES(shared_->mu) {
        return shared_->stopping || shared_->timer_generation != generation;
      });
      if (shared_->stopping || shared_->timer_generation != generation) {
        --shared_->in_flight;
        shared_->cv.notify_all();
        return;
      }
    }
    launch_check();  // the timer's count passes to the check
  }).detach();
}

bool BastrelBar::agent_running() {
  try {
    return services_->is_running();
  } catch (...) {
    return false;
  }
}

bool BastrelBar::server_ok() {
  try {
    return server_healthy(options_.health_url);
  } catch (...) {
    return false;
  }
}

void BastrelBar::open_dashboard() {
  try {
    toolkit_.open_url(options_.dashboard_url);
  } catch (...) {
  }
}

void BastrelBar::restart_agent() {
  try {
    // stop() is false only when the tool could not be run, so a job that was already stopped still
    // gets started. Both calls block the calling thread until the tool ends or times out.
    if (services_->stop()) services_->start();
  } catch (...) {
  }
  poll();
}

}  // namespace bastrel::menubar
