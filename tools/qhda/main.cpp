// qhda: the entry point. Parses the global options, registers the commands
// (qhda.h lists them), runs the one asked for and turns its outcome into the
// exit code: 0 success, 1 a failed result code, 2 bad usage.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "qhda.h"

namespace {

// The store's trace logs go into the store unless the user chose a log
// directory.
void DefaultLogDirectory(const std::string& store) {
  setenv("QRV_LOG_DIR", qhda::LogDirectoryOf(store).c_str(), 1);
}

// The first word that is not a global option, when it names no command
// (CLI11 would only say that a command is required).
std::string UnknownCommand(CLI::App& app, int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store") {
      ++i;
      continue;
    }
    if (arg.empty() || arg[0] == '-') continue;
    try {
      app.get_subcommand(arg);
      return "";
    } catch (const CLI::OptionNotFound&) {
      return arg;
    }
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
      "Times are ISO 8601 UTC (2026-12-22T10:00:00Z) or relative (now, -1h, -30m, -2d, -90s)."};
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
    const std::string unknown = app.get_subcommands().empty() ? UnknownCommand(app, argc, argv) : "";
    if (unknown.empty()) {
      app.exit(e);
    } else {
      std::fprintf(stderr, "qhda: unknown command '%s': `qhda --help` lists the commands\n", unknown.c_str());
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
