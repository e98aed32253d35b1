#pragma once
// Test doubles of the mount's surroundings. ScriptedRunner: a CommandRunner
// that answers each command from a script and records every command it was
// asked to run, so command lines are checked as text.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/relogio.h"
#include "agent/drive-core/src/mount/command_runner.h"

namespace drive_core::testing {

class ScriptedRunner final : public CommandRunner {
 public:
  struct Reply {
    Result<CommandOutput> result = CommandOutput{0, "", ""};
    std::chrono::milliseconds delay{0};  // how long the "command" runs
  };
  static Reply ok(std::string out = "") { return {CommandOutput{0, std::move(out), ""}}; }
  static Reply exits(int code, std::string out, std::string err) {
    return {CommandOutput{code, std::move(out), std::move(err)}};
  }
  static Reply cannot_start(std::string message) { return {base::falha(std::move(message))}; }

  using Responder = std::function<Reply(const std::vector<std::string>& argv)>;

  // Commands whose argv begins with `prefix` get these replies, one per call
  // in order, the last one repeating. The longest matching prefix wins (the
  // latest of equal ones, so a test can re-script a command);
  // unmatched commands succeed with no output.
  void on(std::vector<std::string> prefix, std::vector<Reply> replies) {
    auto shared = std::make_shared<std::pair<std::size_t, std::vector<Reply>>>(0, std::move(replies));
    on(std::move(prefix), [shared](const std::vector<std::string>&) {
      auto& [next, list] = *shared;
      return list[std::min(next++, list.size() - 1)];
    });
  }
  void on(std::vector<std::string> prefix, Responder responder) {
    std::lock_guard lock(mutex_);
    rules_.push_back({std::move(prefix), std::move(responder)});
  }

  Result<CommandOutput> run(const std::vector<std::string>& argv,
                            std::optional<std::chrono::milliseconds>) override {
    Reply reply;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(argv);
      const Rule* best = nullptr;
      for (const auto& rule : rules_) {
        bool matches = rule.prefix.size() <= argv.size() &&
                       std::equal(rule.prefix.begin(), rule.prefix.end(), argv.begin());
        if (matches && (!best || rule.prefix.size() >= best->prefix.size())) best = &rule;
      }
      if (best) reply = best->responder(argv);
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    return reply.result;
  }

  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Each call as one line, arguments joined by blanks.
  std::vector<std::string> call_lines() const {
    std::vector<std::string> lines;
    for (const auto& argv : calls()) lines.push_back(fmt::format("{}", fmt::join(argv, " ")));
    return lines;
  }

 private:
  struct Rule {
    std::vector<std::string> prefix;
    Responder responder;
  };
  mutable std::mutex mutex_;
  std::vector<Rule> rules_;                       // guarded by mutex_
  std::vector<std::vector<std::string>> calls_;   // guarded by mutex_
};

// A sleeper that records each pause and returns at once, for the pauses
// between mount attempts.
class RecordedPauses final : public base::Dormidor {
 public:
  base::Tarefa<void> dormir(base::Duracao d) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(d);
    co_return;
  }
  // In whole seconds.
  std::vector<long long> seconds() const {
    std::lock_guard lock(mutex_);
    std::vector<long long> out;
    for (auto d : pauses_) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<base::Duracao> pauses_;  // guarded by mutex_
};

}  // namespace drive_core::testing
