#include "encrypted_data.h"

#include "entry_readers.h"
#include "extract/report/archive_outcome.h"

namespace quillmere {
namespace {

class EncryptedData : public EntryData {
  public:
    EncryptedData(const EntryKey& key, const CentralEntry& entry, DataBuffers& buffers)
        : cipher_(key.cipher()) {
        DataRange range = key.lock().data;
        range.cipher = cipher_.get();
        decoder_ = decoderFor(range, key.lock().method, entry, buffers);
    }
    Read next(const char*& block, std::size_t& size) override {
        const Read r = decoder_->next(block, size);
        if (r == Read::Failed)
            failure = decoder_->failure;
        if (r == Read::End && !checked_) {
            checked_ = true;
            authentic_ = cipher_->finish();
        }
        if (r == Read::End && !authentic_) {
            failure = reason::kDamagedData; // the authentication code does not match the data
            return Read::Failed;
        }
        return r;
    }

  private:
    std::unique_ptr<StreamCipher> cipher_; // before the decoder, which reads through it
    std::unique_ptr<EntryData> decoder_;
    bool checked_ = false, authentic_ = false;
};

} // namespace

std::unique_ptr<EntryData> encryptedData(const EntryKey& key, const CentralEntry& entry,
                                         DataBuffers& buffers) {
    if (!hasOwnDecoder(key.lock().method))
        return nullptr;
    return std::make_unique<EncryptedData>(key, entry, buffers);
}

} // namespace quillmere
