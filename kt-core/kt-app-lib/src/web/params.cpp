/*
 * The state response is written as JSON, the database request read.
 */
#include "kt_app_lib/web/params.hpp"

#include "codec_impl.hpp"

KT_WEB_WRITER(kt_app_lib::web::params::GetUserParamsFromStateResponsePayload);
KT_WEB_READER(kt_app_lib::web::params::GetUserParamsFromDbRequestPayload);
