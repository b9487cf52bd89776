#pragma once

#include "entry_data.h"
#include "extract/plan/central_directory.h"
#include "zip_crypto.h"

#include <memory>

namespace quillmere {

// An encrypted entry's data, decrypted with key and decoded by our own decoder for the method under the
// cipher; where the cipher carries an authentication code, the data ends only once the code holds.
// Null when the method is none of ours.
std::unique_ptr<EntryData> encryptedData(const EntryKey& key, const CentralEntry& entry,
                                         DataBuffers& buffers);

} // namespace quillmere
