// A close pass killed at each of its steps, then run again, leaves the close
// files byte for byte as one pass that was never stopped.
//
// Everything runs in child processes, with the real engines, library and
// close files: the trend values are put in by the trend historian; a pass
// is run through the close historian the library starts, watched, and the
// watcher kills its own process at the k-th thing it hears of (the plan of
// an item and kind, each record written, the end of each), for every k,
// before the records of the page are written back and while the close
// file is open. The parent never starts an engine, so it has no threads
// to fork with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "QRKHDAClose.h"
#include "QRKHDACloseCmn.h"
#include "QRKHDADataAccess.h"
#include "QRKHDAHistorian.h"
#include "QRVRegistryFile.h"
#include "temp_dir.h"
#include "wide.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t kT0 = 1709596800;  // 2024-03-05 00:00:00 UTC, a Tuesday
constexpr int32_t kHour = 3600;

// Runs `body` in a child process; its exit status as waitpid gives it.
int InChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// The store's environment: its registry file and trace logs inside it.
void UseStore(const std::string& store) {
  setenv("QRV_LOG_DIR", (store + "/log").c_str(), 1);
  setenv("QRV_REGISTRY_FILE", (store + "/registry.ini").c_str(), 1);
}

// Two items; the raw read limit small, so that a pass reads many pages.
void MakeStore(const std::string& store) {
  std::ofstream(store + "/Historian.conf") << "item 60 A R8 4000\nitem 60 B R8 4000\n";
  std::ofstream(store + "/Close.conf")
      << "timer 86400\nclose 60 A hour,day,month\nclose 60 B hour,day\n";
  ASSERT_EQ(InChild([&] {
              UseStore(store);
              if (QRVSetRegistryU32("OPCHDA", store.c_str(), "NumRec", "Trend", 50) != S_OK) return 1;
              if (QRKHDAStartHistorian(store.c_str()) != 0) return 2;
              // Three days of values every 10 minutes: a bad stretch in B,
              // a gap of five hours in A, a clock set back in A.
              for (int i = 0; i < 3 * 144; ++i) {
                const int32_t t = kT0 + 600 * i;
                VARIANT v;
                VariantInit(&v);
                v.vt = VT_R8;
                v.dblVal = (i * 37) % 101 / 4.0;
                if (t < kT0 + 30 * kHour || t >= kT0 + 35 * kHour) {
                  if (QRKHDAPutValue(60, QRK_W("A"), t, 0xC0, &v) != 0) return 3;
                }
                const DWORD q = (i / 6) % 7 == 3 ? 0x00u : 0xC0u;
                if (QRKHDAPutValue(60, QRK_W("B"), t, q, &v) != 0) return 4;
              }
              VARIANT v;
              VariantInit(&v);
              v.vt = VT_R8;
              v.dblVal = -1;
              if (QRKHDAPutValue(60, QRK_W("A"), kT0 + 50 * kHour + 30, 0xC0, &v) != 0) return 5;
              if (QRKHDAStopHistorian() != 0) return 6;
              return 0;
            }),
            0);
}

struct Killer {
  int killAt = 0;  // 0: never
  int heard = 0;
};

void QRK_CDECL Watch(void* context, const tagQRKClosePassProgress*) {
  auto* k = static_cast<Killer*>(context);
  if (++k->heard == k->killAt) raise(SIGKILL);
}

// One pass at `now` on the store, killed at the killAt-th event. The exit
// status: killed by SIGKILL, or exited with 0 when the pass ran to its end.
int Pass(const std::string& store, int32_t now, int killAt) {
  return InChild([&] {
    UseStore(store);
    if (QRKHDAStartHistorian(store.c_str()) != 0) return 10;
    if (QRKHDAStartCloseHistorian(store.c_str()) != 0) return 11;
    Killer killer{killAt, 0};
    DWORD closed = 0;
    const HRESULT hr = QRKHDACloseRunPassWatched(now, &closed, Watch, &killer);
    QRKHDAStopClose();
    QRKHDAStopHistorian();
    return hr == 0 ? 0 : 12;
  });
}

bool Killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }
bool Ran(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Every close file of the store, by its path below it.
std::map<std::string, std::string> CloseFiles(const std::string& store) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(store + "/Close")) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    files[fs::relative(e.path(), store).string()] =
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  return files;
}

void CopyStore(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// `before`: a pass the store has had already, or 0; `now`: the pass that is
// killed at each step in turn.
void KillAtEveryStep(int32_t before, int32_t now) {
  qrktest::TempDir seed("close-kill-seed");
  MakeStore(seed.path());
  if (before != 0) {
    ASSERT_TRUE(Ran(Pass(seed.path(), before, 0)));
  }

  qrktest::TempDir whole("close-kill-whole");
  CopyStore(seed.path(), whole.path());
  ASSERT_TRUE(Ran(Pass(whole.path(), now, 0)));
  const std::map<std::string, std::string> expected = CloseFiles(whole.path());
  ASSERT_EQ(expected.size(), 5u);

  int steps = 0;
  for (int k = 1;; ++k) {
    qrktest::TempDir store("close-kill");
    CopyStore(seed.path(), store.path());
    const int status = Pass(store.path(), now, k);
    if (Ran(status)) break;  // the pass has fewer than k steps
    ASSERT_TRUE(Killed(status)) << "step " << k << ": status " << status;
    ++steps;
    ASSERT_TRUE(Ran(Pass(store.path(), now, 0))) << "step " << k;
    std::map<std::string, std::string> got = CloseFiles(store.path());
    ASSERT_EQ(got.size(), expected.size()) << "step " << k;
    for (const auto& [name, bytes] : expected) {
      // The bytes a pass never killed leaves, but for the head's change
      // counter: it counts the writers' opens, the killed one's too, so it
      // never lies below the uninterrupted pass's.
      std::string& file = got.at(name);
      ASSERT_EQ(file.size(), bytes.size()) << "step " << k << ": " << name;
      auto* head = reinterpret_cast<uint8_t*>(file.data());
      const uint64_t want = QRKCloseDecodeHead(reinterpret_cast<const uint8_t*>(bytes.data())).changeCount;
      QRKCloseHead fields = QRKCloseDecodeHead(head);
      EXPECT_GE(fields.changeCount, want) << "step " << k << ": " << name;
      fields.changeCount = want;
      QRKCloseEncodeHead(fields, head);
      EXPECT_TRUE(file == bytes) << "step " << k << ": " << name << " differs";
    }
    if (::testing::Test::HasFailure()) return;
  }
  // Five item kinds, each with its plan, records and end.
  EXPECT_GT(steps, 5 * 3);
}

TEST(CloseKill, TheFirstPassKilledAtEveryStep) { KillAtEveryStep(0, kT0 + 3 * 24 * kHour + 60); }

TEST(CloseKill, APassAfterStoredClosesKilledAtEveryStep) {
  KillAtEveryStep(kT0 + 26 * kHour + 60, kT0 + 40 * 24 * kHour);
}

}  // namespace
