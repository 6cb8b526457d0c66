import { isolated } from './isolate';
import type { TabDescriptor } from './tabs';
import type { ConnectionCheck } from './types';

// What check_connection found, as the message line says it. Values from the
// client's files or the relay (a model, a proxy) are isolated in the text.

export interface CheckMessage {
  statusMessage: string;
  errorMessage: string;
}

const status = (text: string): CheckMessage => ({ statusMessage: text, errorMessage: '' });
const error = (text: string): CheckMessage => ({ statusMessage: '', errorMessage: text });

const latency = (result: ConnectionCheck) =>
  typeof result.latency_ms === 'number' && Number.isFinite(result.latency_ms) ? `在 ${Math.round(result.latency_ms)} 毫秒内` : '';

export function checkMessage(tab: TabDescriptor, result: ConnectionCheck | null): CheckMessage {
  const model = result && typeof result.model === 'string' && result.model !== '' ? isolated(result.model) : null;
  switch (result?.outcome) {
    case 'ok':
      if (model !== null && result.model_served === false) {
        return error(`中转站已接受密钥，但该密钥的分组不提供模型 ${model}，请选择其他模型后重新${tab.actionWord}。`);
      }
      if (model !== null && result.model_served === true) {
        return status(`连接正常：中转站${latency(result)}响应，并提供模型 ${model}。`);
      }
      return status(`连接正常：中转站${latency(result)}响应。`);
    case 'key_refused':
      return error(`中转站拒绝了当前密钥，请重新选择密钥后${tab.actionWord}。`);
    case 'no_balance':
      return error('账户余额或密钥额度已用尽，请点击“充值”后重试。');
    case 'rate_limited':
      return error('中转站请求过于频繁，请稍后再检查连接。');
    case 'no_model_list':
      return status('中转站未提供模型列表，无法确认密钥和模型是否可用。');
    case 'unreachable':
      if (typeof result.proxy === 'string' && result.proxy !== '') {
        return error(`无法通过代理 ${isolated(result.proxy)} 连接到中转站，请检查网络和代理设置后重试。`);
      }
      if (typeof result.status === 'number') {
        return error(`中转站暂时无法处理请求（HTTP ${result.status}），请稍后重试。`);
      }
      return error('无法连接到中转站，请检查网络后重试。');
    case 'not_relay':
      return status('当前配置未使用中转站，未发送检查请求。');
    case 'not_configured':
      return status(`${tab.title} 尚未配置中转站密钥，请先选择分组和密钥后${tab.actionWord}。`);
    default:
      return status('');
  }
}

/** The accepted models a key's group serves, from a check of that key; none when the relay gave no list. */
export function servedBy(result: ConnectionCheck | null): string[] | null {
  if (!result || result.outcome !== 'ok' || !Array.isArray(result.served_models)) return null;
  return result.served_models.filter((name): name is string => typeof name === 'string');
}
