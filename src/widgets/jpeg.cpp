#include "widgets/jpeg.h"

#include "platform/app_error.h"

#include <QFile>

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE and size_t declared first

#include <jerror.h>
#include <jpeglib.h>

namespace {

// libjpeg reports a fatal error through error_exit, which must not return; the decoder jumps
// back to DecodeJpeg with the library's message number in msg_code.
struct ErrorManager
{
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr cinfo)
{
    std::longjmp(reinterpret_cast<ErrorManager *>(cinfo->err)->jump, 1);
}

// A damaged file (cut short, a bad Huffman code, garbage between markers) only raises
// warnings, and the library would go on and hand out grey filler. Such a picture is not
// readable: a warning fails the decoding like an error, with the warning's number.
void OnMessage(j_common_ptr cinfo, int level)
{
    if (level < 0)
        OnError(cinfo);
}

void DiscardMessage(j_common_ptr) { }

AppError JpegError(int code)
{
    return AppError(QStringLiteral("JPEG エラー #%1").arg(code).toStdString());
}

} // namespace

QImage DecodeJpeg(const QByteArray &data)
{
    // Nothing with a destructor may begin its life between setjmp and a longjmp to it, so
    // everything that outlives a library call is declared here, before the jump point.
    jpeg_decompress_struct cinfo {};
    ErrorManager errors;
    cinfo.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = OnError;
    errors.pub.emit_message = OnMessage;
    errors.pub.output_message = DiscardMessage;
    QImage image;

    if (setjmp(errors.jump)) {
        const int code = errors.pub.msg_code;
        jpeg_destroy_decompress(&cinfo);
        throw JpegError(code);
    }

    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char *>(data.constData()),
                 static_cast<unsigned long>(data.size()));
    jpeg_read_header(&cinfo, TRUE);
    // RGB output also turns a greyscale picture into the one pixel format used here.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);

    image = QImage(static_cast<int>(cinfo.output_width), static_cast<int>(cinfo.output_height),
                   QImage::Format_RGB888);
    if (image.isNull()) {
        jpeg_destroy_decompress(&cinfo);
        throw JpegError(JERR_OUT_OF_MEMORY);
    }
    // QImage pads each row to 32 bits, so rows are written one at a time at their own address.
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = image.scanLine(static_cast<int>(cinfo.output_scanline));
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return image;
}

QImage LoadJpegFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw AppError(QStringLiteral("ファイル %1 は開けません").arg(path).toStdString());
    return DecodeJpeg(file.readAll());
}
