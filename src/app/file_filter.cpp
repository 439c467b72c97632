#include "app/file_filter.h"
#include "base/text.h"
#include "payload/payload_types.h"

std::u16string fileDialogFilter() {
    std::u16string list;
    for (const FileFilter& filter : fileDialogFilters) {
        const PayloadType* type = findPayloadType(filter.extension);
        if (type == nullptr) continue;
        list += filter.caption;
        list += u'\0';
        list += u"*." + utf8ToUtf16(type->extension);
        list += u'\0';
    }
    return list;
}
