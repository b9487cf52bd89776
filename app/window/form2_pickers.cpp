// The change handlers that keep each folder list on its drive and File1 on the source folder. Each
// passes the value on unchanged, in one assignment.
#include "form2.h"

namespace quillmere {

void Form2::Drive1_Change() {
    if (!deliverable_.askRetryDrive) {
        try {
            Dir1->setPath(Drive1->drive());
        } catch (const FolderReadError& failure) {
            showFailure(failureText(failure));
        }
        return;
    }
    for (;;) {
        try {
            Dir1->setPath(Drive1->drive());
            return;
        } catch (const FolderReadError&) {
            if (!deliverable_.askRetryDrive(messages_, this, applicationTitle()))
                return;
        }
    }
}

void Form2::Dir1_Change() {
    try {
        File1->setPath(Dir1->path());
    } catch (const FolderReadError& failure) {
        showFailure(failureText(failure));
    }
}

void Form2::Drive2_Change() {
    try {
        Dir2->setPath(Drive2->drive());
    } catch (const FolderReadError& failure) {
        showFailure(failureText(failure));
    }
}

} // namespace quillmere
