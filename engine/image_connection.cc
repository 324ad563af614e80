#include "engine/image_connection.h"

#include "engine/store/data_dir.h"

namespace qv {

Result<SqliteConnection> open_image_connection(Engine& e) {
    // SQLite would create a missing file and report an empty database as
    // the image.
    auto info = e.fs->stat_at(e.data_dir.root(), data_dir_name::kCurrentDb);
    if (!info) return fail(info.error() == Error::FileNotFound ? Error::NoDatabaseImage : info.error());
    QV_ASSIGN_OR_RETURN(OpenedConnection opened, open_sqlite_connection(e.sql.database_path.c_str(), e.sql.mmap_size));
    e.sql.effective_mmap_size = opened.mmap_size;
    return std::move(opened.connection);
}

}  // namespace qv
