#include "platform/app_error.h"
#include "widgets/jpeg.h"

#include <QBuffer>
#include <QFile>
#include <QImageWriter>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <jerror.h>
#include <jpeglib.h>

namespace {

// The pictures are made here with Qt's own JPEG writer, a separate encoder from the decoder
// under test.
class Jpeg : public testing::Test
{
protected:
    static QByteArray Encode(const QImage &image, bool progressive = false)
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(100);
        writer.setProgressiveScanWrite(progressive);
        EXPECT_TRUE(writer.write(image)) << writer.errorString().toStdString();
        return bytes;
    }

    // An odd width, so that the rows of an RGB888 image are padded.
    static QImage Colour(QColor colour)
    {
        QImage image(37, 23, QImage::Format_RGB32);
        image.fill(colour);
        return image;
    }

    static std::string ErrorOf(const QByteArray &data)
    {
        try {
            DecodeJpeg(data);
        } catch (const AppError &error) {
            return error.what();
        }
        return "(decoded)";
    }

    static std::string JpegMessage(int code) { return "JPEG エラー #" + std::to_string(code); }
};

void ExpectNear(QRgb actual, QColor expected)
{
    EXPECT_NEAR(qRed(actual), expected.red(), 3);
    EXPECT_NEAR(qGreen(actual), expected.green(), 3);
    EXPECT_NEAR(qBlue(actual), expected.blue(), 3);
}

TEST_F(Jpeg, DecodesColourGreyAndProgressivePictures)
{
    const QColor colour(200, 40, 90);
    const QColor grey(77, 77, 77);
    const std::pair<QByteArray, QColor> cases[] = {
        {Encode(Colour(colour)), colour},
        {Encode(Colour(colour), true), colour},
        {Encode(Colour(grey).convertToFormat(QImage::Format_Grayscale8)), grey},
    };
    for (const auto &[data, expected] : cases) {
        const QImage image = DecodeJpeg(data);
        ASSERT_EQ(image.size(), QSize(37, 23));
        EXPECT_EQ(image.format(), QImage::Format_RGB888);
        for (const QPoint point : {QPoint(0, 0), QPoint(36, 0), QPoint(18, 11), QPoint(36, 22)})
            ExpectNear(image.pixel(point), expected);
    }
}

TEST_F(Jpeg, KeepsEveryRowInItsPlace)
{
    // Stripes that change with each row show a row written at the wrong offset.
    QImage source(37, 23, QImage::Format_RGB32);
    for (int y = 0; y < source.height(); ++y)
        for (int x = 0; x < source.width(); ++x)
            source.setPixel(x, y, (y / 8) % 2 ? qRgb(250, 250, 250) : qRgb(0, 0, 250));
    const QImage image = DecodeJpeg(Encode(source));
    for (int y : {0, 4, 12, 20})
        for (int x : {0, 18, 36})
            EXPECT_NEAR(qRed(image.pixel(x, y)), qRed(source.pixel(x, y)), 12) << x << "," << y;
}

TEST_F(Jpeg, UnreadableDataFailsWithTheDecodersNumber)
{
    const QByteArray valid = Encode(Colour(QColor(10, 200, 30)));
    EXPECT_EQ(ErrorOf("this is not a picture"), JpegMessage(JERR_NO_SOI));
    EXPECT_EQ(ErrorOf(QByteArray()), JpegMessage(JERR_INPUT_EMPTY));
    // A picture cut short only raises a warning in the library; it is still a failure.
    EXPECT_EQ(ErrorOf(valid.left(valid.size() * 2 / 3)), JpegMessage(JWRN_JPEG_EOF));
    EXPECT_EQ(ErrorOf(valid.left(40)), JpegMessage(JWRN_JPEG_EOF));

    // Bytes between the last of the picture data and the end marker: every pixel decodes, but
    // the library warns of corrupt data.
    QByteArray extraneous = valid;
    extraneous.insert(extraneous.size() - 2, "garbage");
    EXPECT_EQ(ErrorOf(extraneous), JpegMessage(JWRN_EXTRANEOUS_DATA));

    // A run of zero bytes inside the picture data: which corrupt-data warning comes first
    // depends on the encoder's tables, but one of them must stop the decoding.
    QByteArray damaged = valid;
    const qsizetype scan = damaged.indexOf("\xFF\xDA");
    ASSERT_GT(scan, 0);
    damaged.replace(scan + 20, 24, QByteArray(24, '\0'));
    const std::string message = ErrorOf(damaged);
    EXPECT_TRUE(
        message == JpegMessage(JWRN_HIT_MARKER) || message == JpegMessage(JWRN_HUFF_BAD_CODE)
        || message == JpegMessage(JWRN_MUST_RESYNC) || message == JpegMessage(JWRN_NOT_SEQUENTIAL))
        << message;
}

TEST_F(Jpeg, LoadsFilesAndNamesTheOneThatCannotBeOpened)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("falling.jpg"));
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Encode(Colour(Qt::yellow)));
    }
    EXPECT_EQ(LoadJpegFile(path).size(), QSize(37, 23));

    const QString missing = dir.filePath(QStringLiteral("clicking.jpg"));
    try {
        LoadJpegFile(missing);
        ADD_FAILURE() << "a missing file loaded";
    } catch (const AppError &error) {
        EXPECT_EQ(QString::fromUtf8(error.what()),
                  QStringLiteral("ファイル ") + missing + QStringLiteral(" は開けません"));
    }
}

} // namespace
