// folder-list-bench FOLDER: how long a folder list takes to open FOLDER (read, sort, show), as the window
// does when the user opens it. Runs headless.
#include "window/controls/folder_list.h"

#include <QApplication>

#include <chrono>
#include <cstdio>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: folder-list-bench FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    quillmere::FolderList list;
    list.resize(160, 90);
    list.show();
    const auto start = std::chrono::steady_clock::now();
    list.setPath(argv[1]);
    QApplication::processEvents(); // painted once
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d lines in %.3f s\n", list.count(), seconds);
    return 0;
}
