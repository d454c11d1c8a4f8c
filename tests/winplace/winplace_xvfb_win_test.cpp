/*
 * Creates a real window and checks that winplace finds it by title, moves it and keeps its size.
 * The window lives as long as its TestWindow object, so each lookup must happen while that object
 * is in scope. The virtual screen is checked separately, without a window.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "winplace/winplace.h"

namespace {

// A real top-level window, found by its exact title and moved by it.
class TestWindow {
 public:
  explicit TestWindow(const wchar_t* title) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TelvixPlacementTest";
    RegisterClassW(&wc);
    // The style lacks WS_VISIBLE and nothing shows the window later, so the lookup has to find
    // hidden windows too. The test relies on the position 100, 120.
    hwnd_ = CreateWindowExW(0, wc.lpszClassName, title, WS_OVERLAPPEDWINDOW, 100, 120, 300, 200, nullptr, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  }
  ~TestWindow() {
    if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  }
  HWND hwnd() const { return hwnd_; }

 private:
  // Stays null if creation fails; the test then stops at its first assertion and the destructor
  // has nothing to destroy.
  HWND hwnd_ = nullptr;
};

TEST(WinPlace, VirtualScreenHasASize) {
  const auto screen = winplace::VirtualScreen();
  ASSERT_TRUE(screen);
  // Left and top can be negative with a monitor left of or above the primary, so the extent is
  // tested, not the edges.
  EXPECT_GT(screen->right - screen->left, 0);
  EXPECT_GT(screen->bottom - screen->top, 0);
}

TEST(WinPlace, FindsAndMovesAWindowByTitleWithoutResizingIt) {
  TestWindow w(L"Telvix placement test \u00e9");
  ASSERT_NE(w.hwnd(), nullptr) << "CreateWindowExW: error " << GetLastError();
  const auto before = winplace::FindWindowRect("Telvix placement test \u00e9");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->left, 100);
  EXPECT_EQ(before->top, 120);

  ASSERT_TRUE(winplace::MoveWindow("Telvix placement test \u00e9", 40, 60));
  const auto after = winplace::FindWindowRect("Telvix placement test \u00e9");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->left, 40);
  EXPECT_EQ(after->top, 60);
  EXPECT_EQ(after->right - after->left, before->right - before->left);
  EXPECT_EQ(after->bottom - after->top, before->bottom - before->top);

  EXPECT_FALSE(winplace::FindWindowRect("Telvix placement test"));  // the title must match exactly
}

}  // namespace
