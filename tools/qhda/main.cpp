// qhda: the entry point. Parses the global options, registers the commands
// (qhda.h lists them), runs the one asked for and turns its outcome into the
// exit code: 0 success, 1 a failed result code, 2 bad usage.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "qhda.h"

namespace {

// The store's trace logs go into the store unless the user chose a log
// directory.
void DefaultLogDirectory(const std::string& store) {
  setenv("QRV_LOG_DIR", qhda::LogDirectoryOf(store).c_str(), 1);
}

// Optimal string alignment distance: insertions, deletions, substitutions
// and swaps of neighbours ("raed" is one from "read") each count one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// ": did you mean X?" for the names nearest to `word` when they are near
// enough to be a slip (about one edit in three letters), else "".
std::string DidYouMean(const std::string& word, const std::vector<std::string>& names) {
  const auto bare = [](const std::string& name) { return std::string_view(name).substr(name.find_first_not_of('-')); };
  const size_t limit = (bare(word).size() + 2) / 3;
  size_t best = limit;
  std::vector<std::string> nearest;
  for (const std::string& name : names) {
    const size_t distance = EditDistance(bare(word), bare(name));
    if (distance > best) continue;
    if (distance < best) {
      best = distance;
      nearest.clear();
    }
    if (std::find(nearest.begin(), nearest.end(), name) == nearest.end()) nearest.push_back(name);
  }
  if (nearest.empty()) return "";
  std::string text = ": did you mean ";
  for (size_t i = 0; i < nearest.size(); ++i) text += (i == 0 ? "" : i + 1 == nearest.size() ? " or " : ", ") + nearest[i];
  return text + "?";
}

// An option of the command or of the commands above it (their options may
// follow a command's own).
const CLI::Option* FindOption(const CLI::App* command, const std::string& name) {
  for (const CLI::App* c = command; c != nullptr; c = c->get_parent()) {
    if (const CLI::Option* option = c->get_option_no_throw(name)) return option;
  }
  return nullptr;
}

std::vector<std::string> LongOptionNames(const CLI::App* command) {
  std::vector<std::string> names;
  for (const CLI::App* c = command; c != nullptr; c = c->get_parent()) {
    for (const CLI::Option* option : c->get_options()) {
      for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
    }
  }
  return names;
}

// Why the arguments were refused when a word names no command or option of
// where it stands ("unknown option '--strat' for `qhda read`: did you mean
// --start?"); "" when every word names something, and CLI11's own message
// says what is wrong. *path is the command the words reached ("qhda read").
std::string Unrecognized(CLI::App& app, int argc, char** argv, std::string* path_out) {
  const CLI::App* command = &app;
  std::string& path = *path_out;
  path = "qhda";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() > 1 && arg[0] == '-' && (arg[1] == '-' || std::isalpha(static_cast<unsigned char>(arg[1])))) {
      const bool long_name = arg[1] == '-';
      const std::string name = long_name ? arg.substr(0, arg.find('=')) : arg.substr(0, 2);
      const CLI::Option* option = FindOption(command, name);
      if (option == nullptr) {
        // A short one is named whole: "-inf" may have been meant as a value.
        const std::string hint = long_name ? DidYouMean(name, LongOptionNames(command)) : "";
        return "unknown option '" + (long_name ? name : arg) + "' for `" + path + "`" +
               (hint.empty() ? " (`" + path + " --help` lists the options)" : hint);
      }
      const bool value_attached = long_name ? arg.find('=') != std::string::npos : arg.size() > 2;
      if (option->get_type_size_max() > 0 && !value_attached) ++i;  // the option's value
      continue;
    }
    // A word: a command where the command has commands, else a positional
    // (or a value such as -1h).
    const std::vector<const CLI::App*> commands = command->get_subcommands([](const CLI::App*) { return true; });
    if (commands.empty()) continue;
    const auto named = std::find_if(commands.begin(), commands.end(), [&](const CLI::App* c) { return c->check_name(arg); });
    if (named != commands.end()) {
      command = *named;
      path += " " + arg;
      continue;
    }
    std::vector<std::string> names;
    for (const CLI::App* c : commands) names.push_back(c->get_name());
    const std::string hint = DidYouMean(arg, names);
    return "unknown command '" + arg + "'" + (command == &app ? "" : " for `" + path + "`") +
           (hint.empty() ? " (`" + path + " --help` lists the commands)" : hint);
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  qhda::Context ctx;
  const char* env_store = std::getenv("QHDA_STORE");
  ctx.store = env_store != nullptr && env_store[0] != '\0' ? env_store : "./store";

  CLI::App app{
      "qhda: look into and edit a historian store (items, reads, writes, annotations, messages).\n"
      "Times are ISO 8601 UTC (2026-12-22T10:00:00Z) or relative (now, -1h, -30m, -2d, -90s).",
      "qhda"};
  app.set_version_flag("--version", std::string("qhda ") + QHDA_VERSION, "Print the version and exit");
  app.require_subcommand(1);
  app.fallthrough();  // global options may follow the command
  app.add_option("--store", ctx.store, "Store directory (default: $QHDA_STORE, else ./store)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  bool csv = false;
  bool json = false;
  auto* csv_flag = app.add_flag("--csv", csv, "Write CSV (a header line, then one line per row)");
  app.add_flag("--json", json, "Write JSON (an array of objects)")->excludes(csv_flag);

  // Each is null until its command's file is compiled in (qhda.h).
  for (auto add : {qhda::AddInitCommand, qhda::AddItemsCommands, qhda::AddReadCommands, qhda::AddWriteCommands,
                   qhda::AddAnnotationsCommand, qhda::AddImportCommand, qhda::AddExportCommand,
                   qhda::AddPlotCommand, qhda::AddInspectCommand, qhda::AddCloseCommands,
                   qhda::AddResampleCommand, qhda::AddMessagesCommands}) {
    if (add != nullptr) add(app, ctx);
  }

  // The commands' callbacks run inside parse(), so the store and format
  // must be settled before them: a parse-complete hook on the main app runs
  // after the options are read and before any subcommand callback.
  app.parse_complete_callback([&] {
    if (json) ctx.format = qhda::Format::kJson;
    if (csv) ctx.format = qhda::Format::kCsv;
    if (ctx.store.empty()) throw CLI::ValidationError("--store", "the store directory must not be empty");
    ctx.store = std::filesystem::absolute(ctx.store).lexically_normal().string();
    while (ctx.store.size() > 1 && ctx.store.back() == '/') ctx.store.pop_back();
    DefaultLogDirectory(ctx.store);
  });

  int code = qhda::kExitOk;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    code = app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    code = app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    code = app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string command;
    const std::string unrecognized = Unrecognized(app, argc, argv, &command);
    if (unrecognized.empty()) {
      std::fprintf(stderr, "qhda: %s (`%s --help` shows the usage)\n", e.what(), command.c_str());
    } else {
      std::fprintf(stderr, "qhda: %s\n", unrecognized.c_str());
    }
    code = qhda::kExitUsage;
  } catch (const qhda::UsageError& e) {
    std::fprintf(stderr, "qhda: %s\n", e.what());
    code = qhda::kExitUsage;
  } catch (const qhda::Failure& e) {
    std::fprintf(stderr, "qhda: %s\n", e.what());
    code = qhda::kExitFailure;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qhda: %s\n", e.what());
    code = qhda::kExitFailure;
  }
  std::fflush(stdout);
  ctx.Stop();
  return code;
}
