// The store behind PstReader::open: a PST or OST file read by libpff.
#include "pst.hpp"

#include "utf8.hpp"

#include <libpff.h>

#include <string>
#include <utility>

namespace lw::pst {
namespace {

// libpff's error text, freed.
Error take_error(libpff_error_t*& error, std::string_view fallback) {
    // The fallback stands when the call failed without an error object or its text cannot be
    // printed.
    std::string text(fallback);
    if (error != nullptr) {
        char buffer[1024] = {};
        if (libpff_error_sprint(error, buffer, sizeof buffer) > 0) {
            text = buffer;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
            // Only its last line, the library's outermost message.
            if (size_t nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
        }
        // This also sets the caller's pointer to null, so the same variable can serve the next
        // call.
        libpff_error_free(&error);
    }
    return Error(std::move(text));
}

// Owns the open file. Every folder and item handle depends on it, so it is held by shared_ptr and
// must go last.
struct File {
    libpff_file_t* handle = nullptr;
    ~File() {
        if (handle != nullptr) {
            libpff_file_close(handle, nullptr);
            libpff_file_free(&handle, nullptr);
        }
    }
};

// An item handle of libpff, freed with the object.
class ItemHandle {
public:
    explicit ItemHandle(libpff_item_t* item = nullptr) : item_(item) {}
    ~ItemHandle() {
        if (item_ != nullptr) libpff_item_free(&item_, nullptr);
    }
    // The source is left null, so only one of the two objects frees the item.
    ItemHandle(ItemHandle&& other) noexcept : item_(std::exchange(other.item_, nullptr)) {}
    // Assignment would first have to free the item already held; without it a handle keeps one
    // item until it is moved from or destroyed.
    ItemHandle& operator=(ItemHandle&&) = delete;
    libpff_item_t* get() const { return item_; }

private:
    libpff_item_t* item_;
};

// Looks in the first record set only. An item without record sets, or a set without the entry,
// gives an empty optional; an error is kept for calls that fail.
Result<std::optional<PropertyValue>> read_property(libpff_item_t* item, uint32_t id) {
    libpff_error_t* error = nullptr;
    libpff_record_set_t* set = nullptr;
    int sets = 0;
    if (libpff_item_get_number_of_record_sets(item, &sets, &error) != 1) return take_error(error, "unreadable item");
    if (sets < 1) return std::optional<PropertyValue>();
    if (libpff_item_get_record_set_by_index(item, 0, &set, &error) != 1) return take_error(error, "unreadable item");
    libpff_record_entry_t* entry = nullptr;
    // Matches on the id alone, whatever the value type, since a text may be stored as 8-bit or
    // Unicode; the type is read from the entry below. The result is 1 for found, 0 for absent and
    // -1 for an error.
    int found = libpff_record_set_get_entry_by_type(set, id, 0, &entry, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE,
                                                    &error);
    // Freed before the result is looked at, so none of the returns below has to do it.
    libpff_record_set_free(&set, nullptr);
    if (found == -1) return take_error(error, "unreadable property");
    if (found == 0) return std::optional<PropertyValue>();
    PropertyValue value;
    size_t size = 0;
    // The chain stops at the first failure, so no further call is made with an error already set.
    bool ok = libpff_record_entry_get_value_type(entry, &value.type, &error) == 1 &&
              libpff_record_entry_get_data_size(entry, &size, &error) == 1;
    // An empty value skips the read and is returned as present, with its type and no bytes.
    if (ok && size > 0) {
        value.data.resize(size);
        ok = libpff_record_entry_get_data(entry, reinterpret_cast<uint8_t*>(value.data.data()), size, &error) == 1;
    }
    // Freed on success and failure alike; passing no error pointer leaves the earlier error for
    // take_error.
    libpff_record_entry_free(&entry, nullptr);
    if (!ok) return take_error(error, "unreadable property");
    return std::optional<PropertyValue>(std::move(value));
}

class PffItem final : public Item {
public:
    explicit PffItem(ItemHandle handle) : handle_(std::move(handle)) {}
    Result<std::optional<PropertyValue>> property(uint32_t id) const override { return read_property(handle_.get(), id); }

private:
    ItemHandle handle_;
};

class PffFolder final : public Folder {
public:
    explicit PffFolder(ItemHandle handle) : handle_(std::move(handle)) {}

    Result<int> subfolder_count() override {
        return count(libpff_folder_get_number_of_sub_folders);
    }
    Result<std::unique_ptr<Folder>> subfolder(int index) override {
        libpff_error_t* error = nullptr;
        libpff_item_t* sub = nullptr;
        if (libpff_folder_get_sub_folder(handle_.get(), index, &sub, &error) != 1)
            return take_error(error, "the folder cannot be opened");
        // The raw pointer goes into an ItemHandle before the folder is allocated, so it is freed
        // even if that allocation throws.
        return std::unique_ptr<Folder>(std::make_unique<PffFolder>(ItemHandle(sub)));
    }
    Result<int> item_count() override { return count(libpff_folder_get_number_of_sub_messages); }
    Result<std::unique_ptr<Item>> item(int index) override {
        libpff_error_t* error = nullptr;
        libpff_item_t* message = nullptr;
        if (libpff_folder_get_sub_message(handle_.get(), index, &message, &error) != 1)
            return take_error(error, "the item cannot be opened");
        return std::unique_ptr<Item>(std::make_unique<PffItem>(ItemHandle(message)));
    }

private:
    // Both libpff counters have this signature, so one helper makes the call and turns its failure
    // into an Error.
    Result<int> count(int (*get)(libpff_item_t*, int*, libpff_error_t**)) {
        libpff_error_t* error = nullptr;
        int n = 0;
        if (get(handle_.get(), &n, &error) != 1) return take_error(error, "the folder cannot be read");
        return n;
    }

    ItemHandle handle_;
};

}  // namespace

// Goes from the file to its message store, from there to the entry identifier of the top folder,
// then to the node id and the folder itself. Each step needs the one before, and an early return
// releases what was opened so far through the destructors of file and store.
Result<PstReader> PstReader::open(const std::filesystem::path& path) {
    auto file = std::make_shared<File>();
    libpff_error_t* error = nullptr;
    // Takes error by reference, so it reports whatever the latest libpff call left there.
    auto fail_open = [&](std::string_view fallback) {
        return take_error(error, fallback).context(fmt::format("Could not open {}", utf8::lossy(path.string())));
    };
    if (libpff_file_initialize(&file->handle, &error) != 1) return fail_open("libpff could not start");
    if (libpff_file_open(file->handle, path.c_str(), LIBPFF_OPEN_READ, &error) != 1) {
        // Nothing to close: free the handle without it.
        libpff_file_free(&file->handle, nullptr);
        // With a null handle ~File does nothing; otherwise it would close a file that was never
        // opened.
        file->handle = nullptr;
        return fail_open("not a PST or OST file");
    }

    // The store's pointer to the top of its personal folders.
    libpff_item_t* raw_store = nullptr;
    int has_store = libpff_file_get_message_store(file->handle, &raw_store, &error);
    // A result of 0 means there is no store and sets no error, so the fallback text is used.
    if (has_store != 1) {
        return take_error(error, "the file has no message store").context("Could not find the mail folders");
    }
    // Declared after file, so it is freed before the file is closed.
    ItemHandle store(raw_store);
    LW_TRY(auto entry, read_property(store.get(), kIpmSubTreeEntryId).context("Could not find the mail folders"));
    if (!entry || entry->type != kTypeBinary)
        return Error("the store names no top of its personal folders").context("Could not find the mail folders");
    LW_TRY(uint32_t node, node_of_entry_id(entry->data).context("Could not find the mail folders"));

    libpff_item_t* top = nullptr;
    int found = libpff_file_get_item_by_identifier(file->handle, node, &top, &error);
    if (found != 1) {
        return take_error(error, fmt::format("no folder has the node id {}", node)).context("Could not open the mail folders");
    }
    // The reader takes a share of file as its keep_alive, which holds the file open after this
    // function's own reference ends. Converted to shared_ptr<void>, it still runs ~File at the
    // end.
    return PstReader(std::make_unique<PffFolder>(ItemHandle(top)), utf8::lossy(path.string()), file);
}

}  // namespace lw::pst
