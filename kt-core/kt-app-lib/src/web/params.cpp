#include "kt_app_lib/web/params.hpp"

#include "codec_impl.hpp"

KT_WEB_WRITER(kt_app_lib::web::params::GetUserParamsFromStateResponsePayload);
