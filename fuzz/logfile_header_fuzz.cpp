// Extended-binary request-log headers from damaged files: the tree decoder and the reader's
// header check must stay inside the file, and whatever decodes must encode and decode again to
// an equal tree.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "asn1.h"
#include "logfilereader.h"
#include "qxlog.h"

namespace {

std::string scratch_dir;

int memory_file(const uint8_t *data, size_t size)
{
    int fd = memfd_create("logfile_header", 0);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            abort();
        done += static_cast<size_t>(n);
    }
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// An empty composite comes back as a valued leaf when its tag has a value type: the encoding
// cannot tell the two apart, so such trees are no round-trip case.
bool has_valued_empty_composite(const ASNNode *node)
{
    int state = 0;
    if (node->data_type == DATA_TYPE_COMP && node->chnum == 0 && get_header_type(node->type, &state) != DATA_TYPE_COMP)
        return true;
    for (int i = 0; i < node->chnum; i++)
        if (has_valued_empty_composite(node->children[i]))
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qxlog_silent_mode = 1;
    char pattern[] = "/tmp/qx_logfile_header_XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        abort();
    scratch_dir = pattern;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 1 << 20)
        return 0;
    int fd = memory_file(data, size);
    ASNNodePtr root = nullptr;
    int rc = asn1ReadData(&root, fd, get_header_type);
    close(fd);
    if (rc != SUCCESS) {
        if (root != nullptr)
            abort();  // a failed decode leaves no tree
    } else {
        int out = memfd_create("logfile_header_out", 0);
        if (asn1SaveData(root, out) != 0)
            abort();
        if (lseek(out, 0, SEEK_END) != asn1CalcLength(root))
            abort();
        if (!has_valued_empty_composite(root)) {
            lseek(out, 0, SEEK_SET);
            ASNNodePtr again = nullptr;
            if (asn1ReadData(&again, out, get_header_type) != SUCCESS || asn1NodeCmp(root, again) != 0)
                abort();
            asn1NodeFree(again);
        }
        asn1NodeFree(root);
        close(out);
    }

    // The same bytes as a whole file behind the version word, through the reader's header check.
    std::string path = scratch_dir + "/qxlogger_requests_ext_f.log";
    FILE *file = fopen(path.c_str(), "w");
    if (file == nullptr)
        abort();
    fwrite("\1\0\0\0", 1, 4, file);
    if (size > 0)
        fwrite(data, 1, size, file);
    fclose(file);
    LogFileReaderPtr reader = CreateExtBinaryReader(path.c_str(), 0);
    if (reader != nullptr) {
        if (EBGetHeader(reader) == 0) {
            int count = reader->methods->GetFieldsNumber(reader);
            const unsigned char *types = reader->methods->GetFieldsPrintTypes(reader);
            char *const *names = reader->methods->GetFieldsNames(reader);
            size_t sum = 0;
            for (int i = 0; i < count; i++)
                sum += types[i] + strlen(names[i]);
            if (sum == static_cast<size_t>(-1))
                abort();
        }
        reader->methods->FreeReader(reader);
    }
    return 0;
}
